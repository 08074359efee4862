/*
 * Copies a parsed reply, member by member, into the plain GlobalInfo record. Members wraps one
 * object of the reply and offers Read overloads, so the C++ type of the target field decides which
 * kind of value is accepted. ReadGlobalInfo reads the top-level members, then opens a Members for
 * each nested object and list item; ReadMessage does the same for the message inside an SMS item.
 * Single fields are overwritten on each read, while the two lists grow.
 */
#include "lib/MBB/GlobalInfo.h"

#include <vector>

#include "lib/String/String.h"

namespace MBB {

namespace {

using KC::CFlashValue;
using Properties = CFlashValue::PropertyMap;

// The members of one object; nothing for a value of another kind.
class Members {
 public:
  // Takes its own copy of the properties, so it does not depend on the lifetime of the value. A
  // value that is not an object gives an empty map, and reads from it then yield empty text, 0 or
  // false.
  explicit Members(const CFlashValue& value)
      : m_properties(value.GetType() == CFlashValue::Object ? value.GetProperties()
                                                            : Properties()) {}

  // The reference points into this object's map or to the shared static, so it must not be used
  // after this Members is gone.
  const CFlashValue& Get(const wchar_t* name) const {
    static const CFlashValue kUndefined;
    const auto it = m_properties.find(name);
    return it == m_properties.end() ? kUndefined : it->second;
  }
  // The nested Members copies its properties and may outlive this one. A missing object needs no
  // check by the caller, since it simply comes back empty.
  Members Object(const wchar_t* name) const { return Members(Get(name)); }

  // Values are not converted between kinds: a number sent where text is expected leaves the field
  // empty, just as the text "3" read into an int32_t field gives 0.
  void Read(const wchar_t* name, std::wstring& field) const {
    const CFlashValue& value = Get(name);
    field = value.GetType() == CFlashValue::String ? value.GetString() : std::wstring();
  }
  // Goes through the wide overload, so the check of the kind is made in one place, and converts
  // the result to UTF-8.
  void Read(const wchar_t* name, std::string& field) const {
    std::wstring wide;
    Read(name, wide);
    field = KC::String::WStringToString(KC::String::kUtf8CodePage, wide);
  }
  void Read(const wchar_t* name, int32_t& field) const {
    const CFlashValue& value = Get(name);
    field = value.GetType() == CFlashValue::Number ? value.GetNumber() : 0;
  }
  void Read(const wchar_t* name, bool& field) const {
    const CFlashValue& value = Get(name);
    // The kind is tested first, so GetBool is called only on a boolean.
    field = value.GetType() == CFlashValue::Boolean && value.GetBool();
  }
  // The items of an array member; none for a member of another kind.
  std::vector<CFlashValue> Items(const wchar_t* name) const {
    const CFlashValue& value = Get(name);
    // The items are copies and their own kinds are not checked here; that is left to the loops
    // that use them.
    return value.GetType() == CFlashValue::Array ? value.GetArray() : std::vector<CFlashValue>();
  }

 private:
  Properties m_properties;
};

void ReadMessage(const Members& m, KC::SMSPDU::SmsMessage& sms) {
  m.Read(L"concatenationID", sms.concatenationID);
  m.Read(L"senderNumber", sms.senderNumber);
  m.Read(L"time", sms.time);
  m.Read(L"timestamp", sms.timestamp);
  m.Read(L"text", sms.text);
  // Items are appended below, so the list is emptied first to keep entries of an earlier read out.
  sms.concatenationIndicies.clear();
  for (const CFlashValue& item : m.Items(L"concatenationIndicies")) {
    // An item that is not text is stored as an empty string instead of being skipped, so the later
    // items keep their positions.
    sms.concatenationIndicies.push_back(KC::String::WStringToString(
        KC::String::kUtf8CodePage,
        item.GetType() == CFlashValue::String ? item.GetString() : std::wstring()));
  }
  // Pairs each wire name with the address of its field; a new number needs one row here. The
  // addresses point into sms and are used only within this call.
  const std::pair<const wchar_t*, int*> numbers[] = {
      {L"concatenationItemNumber", &sms.concatenationItemNumber},
      {L"countConcatenatedItemsAdded", &sms.countConcatenatedItemsAdded},
      {L"totalConcatenatedItems", &sms.totalConcatenatedItems},
      {L"day", &sms.day},
      {L"month", &sms.month},
      {L"year", &sms.year},
      {L"hour", &sms.hour},
      {L"minute", &sms.minute},
      {L"second", &sms.second},
      {L"dcsAlphabet", &sms.dcsAlphabet},
      {L"dcsGroup", &sms.dcsGroup},
      {L"dcsMessageClass", &sms.dcsMessageClass},
      {L"dcsTextCompression", &sms.dcsTextCompression},
      {L"messageTypeIndicator", &sms.messageTypeIndicator},
      {L"senderNumberingPlanId", &sms.senderNumberingPlanId},
      {L"senderTypeOfAddress", &sms.senderTypeOfAddress},
      {L"smscNumberingPlanId", &sms.smscNumberingPlanId},
      {L"smscTypeOfAddress", &sms.smscTypeOfAddress},
      {L"tpVPF", &sms.tpVPF},
      {L"validityPeriod", &sms.validityPeriod}};
  for (const auto& [name, field] : numbers) {
    // Read takes an int32_t reference while the table points to int, so the value passes through a
    // local and does not rely on the two being the same type.
    int32_t value = 0;
    m.Read(name, value);
    *field = value;
  }
  const std::pair<const wchar_t*, bool*> flags[] = {
      {L"isConcatenated", &sms.isConcatenated},
      {L"isUnknownMessageType", &sms.isUnknownMessageType},
      {L"tpMMS", &sms.tpMMS},
      {L"tpRD", &sms.tpRD},
      {L"tpRP", &sms.tpRP},
      {L"tpSRI", &sms.tpSRI},
      {L"tpSRR", &sms.tpSRR},
      {L"tpUDHI", &sms.tpUDHI}};
  // The fields are plain bool, so Read can write through the pointer directly.
  for (const auto& [name, field] : flags) m.Read(name, *field);
}

}  // namespace

bool ReadGlobalInfo(const CFlashValue& reply, GlobalInfo& info) {
  // Checked before the first write, which is what keeps info untouched on refusal. Past this line
  // the function cannot answer false.
  if (reply.GetType() != CFlashValue::Object) return false;
  const Members m(reply);
  m.Read(L"uid", info.uid);
  m.Read(L"deviceConnectedState", info.deviceConnectedState);
  m.Read(L"internetConnectedState", info.internetConnectedState);
  m.Read(L"technologyPreference", info.technologyPreference);
  m.Read(L"isEnteringPinPuk", info.isEnteringPinPuk);

  // When a nested object is absent, its whole group is still written: a reply without
  // "signalQuality" sets signalStrength to 0 and does not keep the last reading. The groups below
  // behave the same way.
  const Members signal = m.Object(L"signalQuality");
  SignalQuality& s = info.signalQuality;
  signal.Read(L"signalStrength", s.signalStrength);
  signal.Read(L"signalQualityRssi", s.signalQualityRssi);
  signal.Read(L"signalQualitydBm", s.signalQualitydBm);
  signal.Read(L"signalRscp", s.signalRscp);
  signal.Read(L"signalEcNo", s.signalEcNo);

  const Members caps = m.Object(L"deviceCaps");
  DeviceCaps& d = info.deviceCaps;
  caps.Read(L"manufacturer", d.manufacturer);
  caps.Read(L"model", d.model);
  caps.Read(L"imei", d.imei);
  caps.Read(L"hardwareVersion", d.hardwareVersion);
  caps.Read(L"hardwareRevision", d.hardwareRevision);
  caps.Read(L"port", d.port);

  const Members sim = m.Object(L"simStatus");
  SimStatus& si = info.simStatus;
  sim.Read(L"pinTriesRemaining", si.pinTriesRemaining);
  sim.Read(L"pukTriesRemaining", si.pukTriesRemaining);
  sim.Read(L"pinType", si.pinType);
  sim.Read(L"imsi", si.imsi);
  sim.Read(L"iccid", si.iccid);
  sim.Read(L"msisdn", si.msisdn);
  sim.Read(L"simLockEnabled", si.simLockEnabled);
  sim.Read(L"simInserted", si.simInserted);

  // An absent group gives registrationStatus 0 here, not the 4 of a new record, so the two states
  // can be told apart.
  const Members network = m.Object(L"networkRegistration");
  NetworkRegistration& n = info.networkRegistration;
  network.Read(L"opCode", n.opCode);
  network.Read(L"networkName", n.networkName);
  network.Read(L"locationAreaCode", n.locationAreaCode);
  network.Read(L"cellId", n.cellId);
  network.Read(L"registrationStatus", n.registrationStatus);
  network.Read(L"networkCap", n.networkCap);
  network.Read(L"domainCap", n.domainCap);
  network.Read(L"networkMode", n.networkMode);

  // Counters are stored as they arrive, including a saturated 2147483647; ask IsSaturated before
  // treating one as exact.
  const Members connection = m.Object(L"connectionStatus");
  ConnectionStatus& c = info.connectionStatus;
  connection.Read(L"BytesXmited", c.BytesXmited);
  connection.Read(L"BytesRcved", c.BytesRcved);
  connection.Read(L"FramesXmited", c.FramesXmited);
  connection.Read(L"FramesRcved", c.FramesRcved);
  connection.Read(L"Errors", c.Errors);
  connection.Read(L"ConnectDuration", c.ConnectDuration);
  connection.Read(L"Status", c.Status);
  connection.Read(L"Reason", c.Reason);

  const Members storage = m.Object(L"smsStorageInfo");
  SmsStorageInfo& st = info.smsStorageInfo;
  storage.Read(L"smscNumber", st.smscNumber);
  storage.Read(L"memRead", st.memRead);
  storage.Read(L"memWrite", st.memWrite);
  storage.Read(L"mem3", st.mem3);
  storage.Read(L"memReadSlotsUsed", st.memReadSlotsUsed);
  storage.Read(L"memReadSlotsAvailable", st.memReadSlotsAvailable);
  storage.Read(L"memWriteSlotsUsed", st.memWriteSlotsUsed);
  storage.Read(L"memWriteSlotsAvailable", st.memWriteSlotsAvailable);

  // Appends in the order of the reply: two reads of three networks each leave six entries unless
  // the holder empties the list in between.
  for (const CFlashValue& item : m.Items(L"availableNetworks")) {
    const Members e(item);
    // Made anew for each item, so nothing carries over from the one before. An item that is not an
    // object still adds an entry, with the fields read here empty or 0.
    AvailableNetwork network;
    e.Read(L"act", network.act);
    e.Read(L"stat", network.stat);
    e.Read(L"longName", network.longName);
    e.Read(L"shortName", network.shortName);
    e.Read(L"oper", network.oper);
    info.availableNetworks.push_back(network);
  }
  for (const CFlashValue& item : m.Items(L"smsList")) {
    const Members e(item);
    SmsListItem sms;
    e.Read(L"index", sms.index);
    e.Read(L"type", sms.type);
    e.Read(L"pdu", sms.pdu);
    // An item without a "message" object gets a message whose fields are reset by the same reads.
    ReadMessage(e.Object(L"message"), sms.message);
    info.smsList.push_back(sms);
  }
  return true;
}

bool ReadGlobalInfoXML(const std::wstring& replyText, GlobalInfo& info) {
  CFlashValue reply;
  // The && stops at a text that cannot be parsed, so ReadGlobalInfo is not called and info stays
  // as it was; anything left in the local reply is dropped.
  return KC::CFlashCall::ParseValueXML(replyText, reply) && ReadGlobalInfo(reply, info);
}

}  // namespace MBB
