#pragma once
// The SMS set-up of Huawei modems, which other families whose firmware
// speaks the same messaging commands share.

#include "lib/Mobile/Device.h"

namespace KC::Mobile::Huawei {

// New-message indications on ("AT+CNMI=1,1,0,1,1") or off
// ("AT+CNMI=0,1,0,1,1"); true when the modem answered OK. Throws as
// Device::SendCommand.
bool SetSmsIndication(Device& device, bool on);

// Messages in SIM storage and in PDU mode: AT+CPMS="SM","SM","SM" until an
// answer of two or more lines holds OK (up to 12 tries, 2 s apart; a SIM
// still starting refuses it), then "AT+CMGF=0", "AT+CGSMS=3;+CGSMS?" and
// "AT+CREG=0", whose answers are not examined. The caller keeps the
// device's messaging-initialised mark. Throws as Device::SendCommand.
void SetUpMessaging(Device& device);

}  // namespace KC::Mobile::Huawei
