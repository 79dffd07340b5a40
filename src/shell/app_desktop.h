#pragma once
// Hands the shell's dialogs to App, which asks for them by kind.
#include <memory>

#include "app/desktop.h"
#include "shell/dialogs.h"

namespace tessaro::shell {

std::shared_ptr<app::Desktop> make_app_desktop(std::shared_ptr<Dialogs> dialogs);

// The dialogs this process can offer: native ones when a display exists; otherwise, in test
// builds, the script named by TESSARO_SCRIPTED_DIALOGS; otherwise none.
std::shared_ptr<Dialogs> available_dialogs();

}  // namespace tessaro::shell
