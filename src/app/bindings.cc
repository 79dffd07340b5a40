#include "app/app.h"

namespace tessaro::app {

void App::bind(bridge::MethodTable& t) {
  t.bind("FfmpegStatus", &App::FfmpegStatus, this);
  t.bind("GetAISettings", &App::GetAISettings, this);
  t.bind("GetAppInfo", &App::GetAppInfo, this);
  t.bind("GetAppVersion", &App::GetAppVersion, this);
  t.bind("GetConfig", &App::GetConfig, this);
  t.bind("Greet", &App::Greet, this);
  t.bind("SaveAISettings", &App::SaveAISettings, this);
  t.bind("ServiceStartup", &App::ServiceStartup, this);  // reserved: the table refuses it
  t.bind("SetConfig", &App::SetConfig, this);
  t.bind("WriteLog", &App::WriteLog, this);
}

}  // namespace tessaro::app
