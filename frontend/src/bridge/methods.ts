// Typed wrappers for every bound method of App. The interface addresses most methods by id;
// the batch screen and the batch-tool functions use qualified names (byName below).
import { call, type CallOptions, type PendingCall } from "./bridge";
import { methodId, qualifiedName } from "./fnv";
import type {
  AIAnalysisResult,
  AISettingsInput,
  AISettingsView,
  AITranscriptWord,
  AppInfo,
  AppUpdate,
  CLICleanOptions,
  Config,
  CustomSound,
  EditorInstrumentalResult,
  FfmpegStatus,
  FileStats,
  KeptReviewFound,
  KeptReviewMeta,
  KeptReviewsSummary,
  Stats,
  TessaroEditorTranscript,
  WaveformPeaks,
  Word,
  WordPreview,
  WordStats,
} from "./types";

const byId =
  <A extends unknown[], R>(name: string) =>
  (...args: A): PendingCall<R> =>
    call<R>(methodId(name), args);

const byIdCancellable =
  <A extends unknown[], R>(name: string) =>
  (args: A, opts?: CallOptions): PendingCall<R> =>
    call<R>(methodId(name), args, opts);

const named =
  <A extends unknown[], R>(name: string) =>
  (...args: A): PendingCall<R> =>
    call<R>(qualifiedName(name), args);

export const App = {
  AnalyzeTranscript: byIdCancellable<
    [apiKey: string, baseURL: string, words: AITranscriptWord[], candidates: number[], excludeAlcohol: boolean],
    AIAnalysisResult
  >("AnalyzeTranscript"),
  CheckForAppUpdate: byId<[], AppUpdate | null>("CheckForAppUpdate"),
  CloseEditorInstrumentalSession: byId<[sessionId: string], null>("CloseEditorInstrumentalSession"),
  CollectStats: byId<[word: string, edited: boolean], null>("CollectStats"),
  DeleteCustomSound: byId<[soundId: string], null>("DeleteCustomSound"),
  DeleteFile: byId<[path: string], null>("DeleteFile"),
  ForgetAllKeptReviews: byId<[], number>("ForgetAllKeptReviews"),
  ForgetKeptReview: byId<[key: string], null>("ForgetKeptReview"),
  FfmpegStatus: byId<[], FfmpegStatus>("FfmpegStatus"),
  GetAISettings: byId<[], AISettingsView>("GetAISettings"),
  GetAppInfo: byId<[], AppInfo>("GetAppInfo"),
  GetAppVersion: byId<[], string>("GetAppVersion"),
  GetAudioData: byId<[path: string], string>("GetAudioData"),
  GetAudioURL: byId<[path: string], string>("GetAudioURL"),
  GetBatchInstrumentalAvailability: byId<[apiKey: string, baseURL: string], string>("GetBatchInstrumentalAvailability"),
  GetBatchOutputPath: byId<[inputPath: string, outputDir: string, third: string], string>("GetBatchOutputPath"),
  GetBesideOriginalFileName: byId<[inputPath: string, fileName: string], string>("GetBesideOriginalFileName"),
  GetConfig: byId<[], Config>("GetConfig"),
  GetCustomSoundAudio: byId<[soundId: string], string>("GetCustomSoundAudio"),
  GetFileHash: byId<[path: string], string>("GetFileHash"),
  GetFileStats: byId<[path: string], FileStats>("GetFileStats"),
  GetOutputFileName: byId<[inputPath: string, format: string], string>("GetOutputFileName"),
  GetStats: byId<[], Stats>("GetStats"),
  GetWaveformPeaks: byIdCancellable<[path: string, perSecond: number], WaveformPeaks>("GetWaveformPeaks"),
  GetWordStats: byId<[], WordStats[] | null>("GetWordStats"),
  Greet: byId<[name: string], string>("Greet"),
  ImportCustomSound: byId<[], CustomSound | null>("ImportCustomSound"),
  KeptReviewsInfo: byId<[], KeptReviewsSummary>("KeptReviewsInfo"),
  ListCustomSounds: byId<[], CustomSound[] | null>("ListCustomSounds"),
  LoadKeptReview: byId<[path: string], KeptReviewFound>("LoadKeptReview"),
  OpenOutputFolder: byId<[], null>("OpenOutputFolder"),
  ProcessAudio: byId<[inputPath: string, outputPath: string, words: Word[], format: string], null>("ProcessAudio"),
  ProcessAudioWithSound: byId<
    [inputPath: string, outputPath: string, words: Word[], format: string, soundId: string, soundVolume: number],
    null
  >("ProcessAudioWithSound"),
  RenderEditorInstrumental: byIdCancellable<
    [
      sessionId: string,
      inputPath: string,
      outputPath: string,
      words: Word[],
      format: string,
      soundId: string,
      soundVolume: number,
    ],
    EditorInstrumentalResult
  >("RenderEditorInstrumental"),
  RenderPreview: byId<
    [inputPath: string, words: Word[], soundId: string, soundVolume: number, start: number, end: number],
    WordPreview
  >("RenderPreview"),
  SaveAISettings: byId<[input: AISettingsInput], AISettingsView>("SaveAISettings"),
  SaveBadWordsCache: byId<[words: string[]], null>("SaveBadWordsCache"),
  SaveKeptReview: byId<[key: string, path: string, review: unknown], KeptReviewMeta>("SaveKeptReview"),
  SelectAudioFile: byId<[], string>("SelectAudioFile"),
  SelectSaveFile: byId<[suggestedName: string, format: string], string>("SelectSaveFile"),
  SetConfig: byId<[config: Config], null>("SetConfig"),
  ShowFileInFileManager: byId<[path: string], null>("ShowFileInFileManager"),
  TranscribeWithTessaro: byIdCancellable<
    [inputPath: string, apiKey: string, baseURL: string, songLimitMinutes: number],
    TessaroEditorTranscript
  >("TranscribeWithTessaro"),
  UpdateInstalledCLI: byIdCancellable<[], null>("UpdateInstalledCLI"),
  WriteLog: byId<[message: string], null>("WriteLog"),
};

// Called by qualified name (the batch screen and the batch-tool functions).
export const byName = {
  AbortCLIBatch: named<[], null>("AbortCLIBatch"),
  DeleteFile: named<[path: string], null>("DeleteFile"),
  GetCLIVersion: named<[], string>("GetCLIVersion"),
  InstallCLI: named<[], string>("InstallCLI"),
  IsCLIInstalled: named<[], boolean>("IsCLIInstalled"),
  SaveBadWordsCache: named<[words: string[]], null>("SaveBadWordsCache"),
  SelectAudioFilesForBatch: named<[], string[] | null>("SelectAudioFilesForBatch"),
  SelectBatchOutputDir: named<[], string>("SelectBatchOutputDir"),
  SpawnCLIBatch: named<
    [inputPaths: string[], apiKey: string, baseURL: string, options: CLICleanOptions, runId: string],
    null
  >("SpawnCLIBatch"),
};
