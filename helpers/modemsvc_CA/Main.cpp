// modemsvc_CA: cancels the shell's AutoPlay while a modem's virtual CD-ROM
// arrives (see CancelAutorun.h). Reads no arguments. Exit codes: -1 (255)
// when another instance runs, else the message loop's (0).

#include "helpers/modemsvc_CA/CancelAutorun.h"
#include "platform/fs/FileSystem.h"

int main() {
  return KC::CancelAutorun::Run(plat::fs::GetModuleFileName());
}
