#include "app/app.h"

namespace tessaro::app {

void App::bind(bridge::MethodTable& t) {
  t.bind("AbortCLIBatch", &App::AbortCLIBatch, this);
  t.bind("AnalyzeTranscript", &App::AnalyzeTranscript, this);
  t.bind("CheckForAppUpdate", &App::CheckForAppUpdate, this);
  t.bind("CloseEditorInstrumentalSession", &App::CloseEditorInstrumentalSession, this);
  t.bind("CollectStats", &App::CollectStats, this);
  t.bind("DeleteCustomSound", &App::DeleteCustomSound, this);
  t.bind("DeleteFile", &App::DeleteFile, this);
  t.bind("ForgetAllKeptReviews", &App::ForgetAllKeptReviews, this);
  t.bind("ForgetKeptReview", &App::ForgetKeptReview, this);
  t.bind("FfmpegStatus", &App::FfmpegStatus, this);
  t.bind("GetAISettings", &App::GetAISettings, this);
  t.bind("GetAppInfo", &App::GetAppInfo, this);
  t.bind("GetAppVersion", &App::GetAppVersion, this);
  t.bind("GetAudioData", &App::GetAudioData, this);
  t.bind("GetAudioURL", &App::GetAudioURL, this);
  t.bind("GetBatchInstrumentalAvailability", &App::GetBatchInstrumentalAvailability, this);
  t.bind("GetBatchOutputPath", &App::GetBatchOutputPath, this);
  t.bind("GetBesideOriginalFileName", &App::GetBesideOriginalFileName, this);
  t.bind("GetCLIVersion", &App::GetCLIVersion, this);
  t.bind("GetConfig", &App::GetConfig, this);
  t.bind("GetCustomSoundAudio", &App::GetCustomSoundAudio, this);
  t.bind("GetFileHash", &App::GetFileHash, this);
  t.bind("GetFileStats", &App::GetFileStats, this);
  t.bind("GetOutputFileName", &App::GetOutputFileName, this);
  t.bind("GetStats", &App::GetStats, this);
  t.bind("GetWaveformPeaks", &App::GetWaveformPeaks, this);
  t.bind("GetWordStats", &App::GetWordStats, this);
  t.bind("Greet", &App::Greet, this);
  t.bind("ImportCustomSound", &App::ImportCustomSound, this);
  t.bind("InstallCLI", &App::InstallCLI, this);
  t.bind("IsCLIInstalled", &App::IsCLIInstalled, this);
  t.bind("KeptReviewsInfo", &App::KeptReviewsInfo, this);
  t.bind("ListCustomSounds", &App::ListCustomSounds, this);
  t.bind("LoadKeptReview", &App::LoadKeptReview, this);
  t.bind("OpenOutputFolder", &App::OpenOutputFolder, this);
  t.bind("ProcessAudio", &App::ProcessAudio, this);
  t.bind("ProcessAudioWithSound", &App::ProcessAudioWithSound, this);
  t.bind("RenderPreview", &App::RenderPreview, this);
  t.bind("RenderEditorInstrumental", &App::RenderEditorInstrumental, this);
  t.bind("SaveAISettings", &App::SaveAISettings, this);
  t.bind("SaveBadWordsCache", &App::SaveBadWordsCache, this);
  t.bind("SaveKeptReview", &App::SaveKeptReview, this);
  t.bind("SelectAudioFile", &App::SelectAudioFile, this);
  t.bind("SelectAudioFilesForBatch", &App::SelectAudioFilesForBatch, this);
  t.bind("SelectBatchOutputDir", &App::SelectBatchOutputDir, this);
  t.bind("SelectSaveFile", &App::SelectSaveFile, this);
  t.bind("ServiceStartup", &App::ServiceStartup, this);  // reserved: the table refuses it
  t.bind("SetConfig", &App::SetConfig, this);
  t.bind("ShowFileInFileManager", &App::ShowFileInFileManager, this);
  t.bind("SpawnCLIBatch", &App::SpawnCLIBatch, this);
  t.bind("TranscribeWithTessaro", &App::TranscribeWithTessaro, this);
  t.bind("UpdateInstalledCLI", &App::UpdateInstalledCLI, this);
  t.bind("WriteLog", &App::WriteLog, this);
}

}  // namespace tessaro::app
