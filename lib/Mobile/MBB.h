#pragma once
// The modem-state records: what the modem service knows about the attached
// modem and publishes in its GetGlobalInfo reply. The device operations fill
// them; the field names are those of the reply (and of its reader in the
// core), so they are part of the IPC contract: do not rename them.
//
// Numbers are signed 32-bit, texts are wide.

#include <cstdint>
#include <string>
#include <vector>

#include "lib/SMSPDU/SmsMessage.h"

namespace MBB {

struct DeviceCaps {
  std::wstring manufacturer;
  std::wstring model;
  std::wstring imei;
  std::wstring hardwareVersion;   // family specific
  std::wstring hardwareRevision;  // firmware revision
  std::wstring port;              // the COM port name ("COM5")

  void Clear() { *this = DeviceCaps(); }
};

// SIM state codes (pinType).
constexpr int32_t kPinUnknown = 0;
constexpr int32_t kPinNoSim = 1;  // no SIM, or SIM failure
constexpr int32_t kPinSimBusy = 2;
constexpr int32_t kPinReady = 3;
constexpr int32_t kPinSimPin = 4;
constexpr int32_t kPinSimPin2 = 5;
constexpr int32_t kPinSimPuk = 6;
constexpr int32_t kPinCorporate = 7;

struct SimStatus {
  int32_t pinTriesRemaining = 0;
  int32_t pukTriesRemaining = 0;
  int32_t pinType = kPinUnknown;
  std::wstring imsi;
  std::wstring iccid;
  std::wstring msisdn;
  bool simLockEnabled = false;
  bool simInserted = false;

  void Clear() { *this = SimStatus(); }
};

struct NetworkRegistration {
  std::wstring opCode;  // numeric operator code
  std::wstring networkName;
  std::wstring locationAreaCode;
  std::wstring cellId;
  // As +CREG/+CGREG code it: 0 not registered, 1 home, 2 searching,
  // 3 denied, 4 unknown, 5 roaming.
  int32_t registrationStatus = 4;
  int32_t networkCap = 0;
  int32_t domainCap = 0;
  int32_t networkMode = -1;  // -1 unknown, 0 automatic, 1 manual

  void Clear() { *this = NetworkRegistration(); }
};

struct ConnectionStatus {
  int32_t BytesXmited = 0;
  int32_t BytesRcved = 0;
  int32_t FramesXmited = 0;
  int32_t FramesRcved = 0;
  int32_t Errors = 0;
  int32_t ConnectDuration = 0;
  int32_t Status = 8;  // 8: not read yet
  int32_t Reason = 0;

  void Clear() { *this = ConnectionStatus(); }
};

struct SignalQuality {
  int32_t signalStrength = 0;  // bars, 0-5
  int32_t signalQualityRssi = 0;
  int32_t signalQualitydBm = 0;
  int32_t signalRscp = 0;
  int32_t signalEcNo = 0;
};

struct SmsStorageInfo {
  std::wstring smscNumber;
  std::wstring memRead;
  std::wstring memWrite;
  std::wstring mem3;
  int32_t memReadSlotsUsed = 0;
  int32_t memReadSlotsAvailable = 0;  // the storage's total slots, as +CPMS gives them
  int32_t memWriteSlotsUsed = 0;
  int32_t memWriteSlotsAvailable = 0;

  void Clear() { *this = SmsStorageInfo(); }
};

// One network of a scan (AT+COPS=?).
struct AvailableNetwork {
  int32_t act = 0;   // access technology
  int32_t stat = 0;  // availability
  std::wstring longName;
  std::wstring shortName;
  std::wstring oper;  // numeric operator code
};

// One stored message.
struct SmsListItem {
  int32_t index = 0;  // storage index in the modem
  int32_t type = 6;   // storage status as the modem lists it
  KC::SMSPDU::SmsMessage message;
  std::wstring pdu;  // the raw PDU, hexadecimal
};

// The service's snapshot and its copies.
struct GlobalInfo {
  std::wstring uid;
  DeviceCaps deviceCaps;
  SimStatus simStatus;
  NetworkRegistration networkRegistration;
  ConnectionStatus connectionStatus;
  int32_t technologyPreference = 0;
  std::vector<AvailableNetwork> availableNetworks;
  std::vector<SmsListItem> smsList;
  SmsStorageInfo smsStorageInfo;
  SignalQuality signalQuality;
  int32_t deviceConnectedState = 0;  // 0 none, 2 being brought up, 1 ready
  int32_t internetConnectedState =
      0;  // 0 not connected, 1 connected, 2 connecting, 3 disconnecting
  bool isEnteringPinPuk = false;

  // Clears what belongs to a device; uid and signalQuality stay.
  void Reset() {
    deviceCaps.Clear();
    simStatus.Clear();
    networkRegistration.Clear();
    connectionStatus.Clear();
    availableNetworks.clear();
    smsList.clear();
    smsStorageInfo.Clear();
    technologyPreference = 0;
    deviceConnectedState = 0;
    internetConnectedState = 0;
  }
};

}  // namespace MBB
