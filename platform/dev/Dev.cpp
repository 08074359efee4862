/*
 * Answers device queries in the style of the Windows setup API from a device model. A caller first
 * obtains a set handle, fills or enumerates the set, and passes the returned records back to the
 * detail, property, install and registry calls. Sets hold only identities, interface entries and
 * pending install parameters; device properties and status are read from the model again at each
 * call. Sets and node numbers live in two process-wide tables, each with its own lock. The set
 * functions report through the last error, while the two CM functions return their code directly.
 */
#include "platform/dev/Dev.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Fault.h"
#include "platform/model/Model.h"

namespace plat::dev {

namespace {

// --- Text helpers -------------------------------------------------------------

wchar_t FoldChar(wchar_t c) {
  // Folds one character to one, so lengths never change: 'A' (65) becomes 'a' (97), and 0xC9
  // becomes 0xE9. 0xD7 is left out because it is the multiplication sign, and adding 32 would turn
  // it into the division sign. Letters beyond Latin-1 compare exactly.
  if (c >= L'A' && c <= L'Z') return static_cast<wchar_t>(c + 32);
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return static_cast<wchar_t>(c + 32);
  return c;
}

bool SameText(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldChar(a[i]) != FoldChar(b[i])) return false;
  }
  return true;
}

bool StartsWithText(const std::wstring& text, const std::wstring& prefix) {
  return text.size() >= prefix.size() && SameText(text.substr(0, prefix.size()), prefix);
}

// --- Node handles (DEVINST) ---------------------------------------------------

std::mutex g_nodeLock;
// Grows only: entries are not removed or reordered, so a node number stays valid for the life of
// the process and means the same device in every set. Guarded by g_nodeLock.
std::vector<std::wstring> g_nodes;  // DevInst n is g_nodes[n - 1]

// Returns the existing number when the id is known in any letter case, otherwise appends it. The
// first id gets 1, which leaves 0 free as an invalid node. It may run while g_setLock is held, so
// code holding g_nodeLock must not take g_setLock.
uint32_t NodeHandle(const std::wstring& instanceId) {
  std::lock_guard<std::mutex> lock(g_nodeLock);
  for (size_t i = 0; i < g_nodes.size(); ++i) {
    if (SameText(g_nodes[i], instanceId)) return static_cast<uint32_t>(i + 1);
  }
  g_nodes.push_back(instanceId);
  return static_cast<uint32_t>(g_nodes.size());
}

bool NodeId(uint32_t devInst, std::wstring& out) {
  std::lock_guard<std::mutex> lock(g_nodeLock);
  // Zero is tested first because devInst - 1 would otherwise wrap around. With three nodes, 1 to 3
  // are accepted and 4 is refused.
  if (devInst == 0 || devInst > g_nodes.size()) return false;
  out = g_nodes[devInst - 1];
  return true;
}

// --- Sets ---------------------------------------------------------------------

struct Element {
  std::wstring instanceId;
  Guid classGuid{};
  uint32_t devInst = 0;
  // Install parameters for this device alone; when present they take precedence over those of the
  // set.
  std::optional<SP_PROPCHANGE_PARAMS> params;
};

struct Interface {
  Guid interfaceClass{};
  std::wstring path;
  // Index into the elements of the same set. An index survives growth of that vector, where a
  // pointer could dangle after a push_back.
  size_t element = 0;
  uint32_t flags = 0;
};

// Both vectors are only appended to, because callers hold positions in them through the Reserved
// fields of the records they were given. Removing or reordering entries would redirect those
// records to other devices.
struct Set {
  std::optional<Guid> classGuid;
  std::vector<Element> elements;
  std::vector<Interface> interfaces;
  std::optional<SP_PROPCHANGE_PARAMS> params;
};

std::mutex g_setLock;
std::map<HDEVINFO, std::shared_ptr<Set>> g_sets;
// Advances by 4 under g_setLock: 0x5E70, then 0x5E74, then 0x5E78. A destroyed handle is not
// handed out again while the counter moves forward, so a stale handle fails the lookup instead of
// reaching a newer set.
HDEVINFO g_nextSet = 0x5E70;

// The set of a handle, locked for the caller while the guard lives.
class SetRef {
 public:
  // The lock is taken before the lookup and held until this object dies, so no other thread can
  // erase the set meanwhile and the raw pointer stays good. The mutex is not recursive: creating a
  // second SetRef, or calling AddSet, in the same scope would deadlock.
  explicit SetRef(HDEVINFO handle) : m_lock(g_setLock) {
    auto it = g_sets.find(handle);
    if (it != g_sets.end()) m_set = it->second.get();
  }
  Set* operator->() const { return m_set; }
  Set& operator*() const { return *m_set; }
  // Must be tested before -> or *, since an unknown handle leaves the pointer null.
  explicit operator bool() const { return m_set != nullptr; }

 private:
  std::lock_guard<std::mutex> m_lock;
  Set* m_set = nullptr;
};

HDEVINFO AddSet(std::shared_ptr<Set> set) {
  std::lock_guard<std::mutex> lock(g_setLock);
  const HDEVINFO handle = g_nextSet;
  g_nextSet += 4;
  g_sets[handle] = std::move(set);
  return handle;
}

// Returns false so that a bool function can set the error and leave in one statement. Functions
// that return a handle ignore the result and return their own invalid value.
bool Fail(uint32_t code) {
  plat::SetLastError(code);
  return false;
}

bool Succeed() {
  plat::SetLastError(err::kSuccess);
  return true;
}

// When fault::Take supplies a failure for this operation name, its code becomes the last error and
// the caller must return at once. Callers ask before checking parameters or taking the set lock,
// so an injected failure wins over a bad argument.
bool Faulted(const char* op) {
  uint32_t code = 0;
  if (!fault::Take(op, code)) return false;
  plat::SetLastError(code);
  return true;
}

// The element for an instance id, added when the set has none.
size_t ElementOf(Set& set, const std::wstring& instanceId, const Guid& classGuid) {
  // One device has one element however many interfaces lead to it. A repeated id returns the
  // existing index and leaves the stored class as it was. The caller must hold g_setLock, or own a
  // set that is not yet registered.
  for (size_t i = 0; i < set.elements.size(); ++i) {
    if (SameText(set.elements[i].instanceId, instanceId)) return i;
  }
  Element element;
  element.instanceId = instanceId;
  element.classGuid = classGuid;
  element.devInst = NodeHandle(instanceId);
  set.elements.push_back(element);
  return set.elements.size() - 1;
}

void FillDevice(const Set& set, size_t index, SP_DEVINFO_DATA* out) {
  const Element& e = set.elements[index];
  out->ClassGuid = e.classGuid;
  out->DevInst = e.devInst;
  // The index travels in Reserved and comes back through FindElement, so callers must hand the
  // record back unchanged.
  out->Reserved = index;
}

// The element an SP_DEVINFO_DATA names, or null.
Element* FindElement(Set& set, const SP_DEVINFO_DATA& device) {
  // Both the index and the node number must agree, which catches most records taken from another
  // set. With two elements, Reserved 2 is out of range, and Reserved 1 with the node number of
  // element 0 is refused too. The pointer is good only under the lock and until an element is
  // added.
  if (device.Reserved >= set.elements.size()) return nullptr;
  Element& e = set.elements[device.Reserved];
  return e.devInst == device.DevInst ? &e : nullptr;
}

bool Active(const model::Device& d) {
  return d.present && d.problem == model::kProblemNone;
}

uint32_t InterfaceFlags(const model::Device& d) {
  // Three outcomes: an absent device gives SPINT_REMOVED, a present one without a problem
  // SPINT_ACTIVE, and a present one with a problem 0.
  if (!d.present) return SPINT_REMOVED;
  return Active(d) ? SPINT_ACTIVE : 0;
}

// Takes a text out of the platform with the capacity rule: the text and its
// terminating zero must fit.
bool HandOut(const std::wstring& text, uint32_t needed, std::wstring* out, uint32_t capacity,
             uint32_t* required) {
  // The size is reported before the capacity test, so a first call with a null buffer learns it
  // and a second can succeed. Sizes count characters, not bytes: "COM3" needs 5, so a capacity of
  // 4 fails with kInsufficientBuffer and leaves the output untouched.
  if (required) *required = needed;
  if (out == nullptr || capacity < needed) return Fail(err::kInsufficientBuffer);
  *out = text;
  return Succeed();
}

std::wstring MultiString(const std::vector<std::wstring>& list) {
  std::wstring text;
  for (const auto& s : list) {
    // An empty entry would put two zeros together and look like the end of the list. {"A", "BC"}
    // becomes A, 0, B, C, 0, 0, six characters in all. A list with nothing to store stays empty,
    // without even a final zero, so the property query can treat it as missing.
    if (s.empty()) continue;
    text += s;
    text.push_back(L'\0');
  }
  if (!text.empty()) text.push_back(L'\0');
  return text;
}

}  // namespace

std::wstring ClassName(const Guid& setupClass) {
  struct Row {
    const Guid* guid;
    const wchar_t* name;
  };
  const Row rows[] = {
      {&model::kClassPorts, L"Ports"},     {&model::kClassModem, L"Modem"},
      {&model::kClassCdrom, L"CDROM"},     {&model::kClassNet, L"Net"},
      {&model::kClassUsb, L"USB"},         {&model::kClassDiskDrive, L"DiskDrive"},
      {&model::kClassBattery, L"Battery"},
  };
  for (const auto& row : rows) {
    if (*row.guid == setupClass) return row.name;
  }
  // An unlisted class yields an empty name, which the SPDRP_CLASS query then reports as missing
  // data.
  return L"";
}

HDEVINFO SetupDiGetClassDevs(const Guid* classGuid, const wchar_t* enumerator, uint32_t flags) {
  if (Faulted("dev.SetupDiGetClassDevs")) return kInvalidSet;
  const bool allClasses = (flags & DIGCF_ALLCLASSES) != 0;
  const bool present = (flags & DIGCF_PRESENT) != 0;
  // A class is required unless all classes are asked for; the filters below dereference classGuid
  // on the strength of this check. With DIGCF_ALLCLASSES a given class is ignored.
  if (classGuid == nullptr && !allClasses) {
    Fail(err::kInvalidParameter);
    return kInvalidSet;
  }
  // The added backslash makes the whole enumerator match: "USB" selects "USB\..." but not
  // "USBSTOR\...". A null or empty enumerator selects every device.
  const std::wstring prefix = enumerator && *enumerator ? std::wstring(enumerator) + L"\\" : L"";

  std::vector<model::Device> devices;
  uint32_t rc = model::ListDevices(devices);
  if (rc != err::kSuccess) {
    Fail(rc);
    return kInvalidSet;
  }

  // Until AddSet registers it, this set is visible to this thread alone, so it is filled without
  // g_setLock.
  auto set = std::make_shared<Set>();
  if (classGuid && !allClasses) set->classGuid = *classGuid;
  auto selected = [&](const model::Device& d) {
    if (present && !d.present) return false;
    return prefix.empty() || StartsWithText(d.instanceId, prefix);
  };

  // This flag changes what classGuid is compared with: the class of each interface here, the setup
  // class of the device in the last branch. In interface mode a device without a matching
  // interface gets no element at all.
  if (flags & DIGCF_DEVICEINTERFACE) {
    if (present) {
      // The active interfaces, as the model lists them (model::ListInterfaces),
      // from the same read as the nodes.
      for (const auto& d : devices) {
        if (!Active(d) || !selected(d)) continue;
        for (const auto& i : d.interfaces) {
          if (!allClasses && i.interfaceClass != *classGuid) continue;
          Interface itf;
          itf.interfaceClass = i.interfaceClass;
          itf.path = i.path;
          itf.element = ElementOf(*set, d.instanceId, d.setupClass);
          itf.flags = SPINT_ACTIVE;
          set->interfaces.push_back(itf);
        }
      }
    } else {
      // Without DIGCF_PRESENT, absent devices and those with a problem are listed too, and the
      // flags of each interface tell them apart.
      for (const auto& d : devices) {
        if (!selected(d)) continue;
        for (const auto& i : d.interfaces) {
          if (!allClasses && i.interfaceClass != *classGuid) continue;
          Interface itf;
          itf.interfaceClass = i.interfaceClass;
          itf.path = i.path;
          itf.element = ElementOf(*set, d.instanceId, d.setupClass);
          itf.flags = InterfaceFlags(d);
          set->interfaces.push_back(itf);
        }
      }
    }
  } else {
    for (const auto& d : devices) {
      if (!selected(d)) continue;
      if (!allClasses && d.setupClass != *classGuid) continue;
      ElementOf(*set, d.instanceId, d.setupClass);
    }
  }
  Succeed();
  return AddSet(std::move(set));
}

HDEVINFO SetupDiCreateDeviceInfoList(const Guid* classGuid) {
  if (Faulted("dev.SetupDiCreateDeviceInfoList")) return kInvalidSet;
  auto set = std::make_shared<Set>();
  if (classGuid) set->classGuid = *classGuid;
  Succeed();
  return AddSet(std::move(set));
}

bool SetupDiDestroyDeviceInfoList(HDEVINFO set) {
  std::lock_guard<std::mutex> lock(g_setLock);
  // Erasing frees the set with its pending parameters. A second destroy of the same handle fails
  // with kInvalidHandle. Node numbers given out through the set remain valid.
  if (g_sets.erase(set) == 0) return Fail(err::kInvalidHandle);
  return Succeed();
}

bool SetupDiEnumDeviceInfo(HDEVINFO handle, uint32_t index, SP_DEVINFO_DATA* out) {
  if (Faulted("dev.SetupDiEnumDeviceInfo")) return false;
  SetRef set(handle);
  if (!set) return Fail(err::kInvalidHandle);
  if (out == nullptr) return Fail(err::kInvalidParameter);
  // Callers count up from 0 until this error, which marks the normal end of the enumeration.
  if (index >= set->elements.size()) return Fail(err::kNoMoreItems);
  FillDevice(*set, index, out);
  return Succeed();
}

bool SetupDiEnumDeviceInterfaces(HDEVINFO handle, const SP_DEVINFO_DATA* device,
                                 const Guid& interfaceClass, uint32_t index,
                                 SP_DEVICE_INTERFACE_DATA* out) {
  if (Faulted("dev.SetupDiEnumDeviceInterfaces")) return false;
  SetRef set(handle);
  if (!set) return Fail(err::kInvalidHandle);
  if (out == nullptr) return Fail(err::kInvalidParameter);
  std::optional<size_t> element;
  if (device) {
    // The record is validated before its Reserved value is used as a filter, so a foreign record
    // gives an error instead of an empty enumeration.
    if (FindElement(*set, *device) == nullptr) return Fail(err::kInvalidParameter);
    element = device->Reserved;
  }
  uint32_t seen = 0;
  for (size_t i = 0; i < set->interfaces.size(); ++i) {
    const Interface& itf = set->interfaces[i];
    if (itf.interfaceClass != interfaceClass) continue;
    if (element && itf.element != *element) continue;
    // The index counts matching interfaces only, while Reserved stores the position in the full
    // list. With classes X, Y, X, asking for index 1 of X skips the first X (seen 0), passes over
    // Y, and returns Reserved 2.
    if (seen++ != index) continue;
    out->InterfaceClassGuid = itf.interfaceClass;
    out->Flags = itf.flags;
    out->Reserved = i;
    return Succeed();
  }
  return Fail(err::kNoMoreItems);
}

bool SetupDiOpenDeviceInterface(HDEVINFO handle, const std::wstring& path, uint32_t /*flags*/,
                                SP_DEVICE_INTERFACE_DATA* out) {
  if (Faulted("dev.SetupDiOpenDeviceInterface")) return false;
  {
    // This scope rejects a bad handle before the model is read, then drops the lock so that other
    // threads can use their sets during that read. The handle is looked up again afterwards
    // because the set may have been destroyed in between.
    SetRef set(handle);
    if (!set) return Fail(err::kInvalidHandle);
  }
  if (path.empty()) return Fail(err::kInvalidParameter);
  model::Device node;
  const uint32_t rc = model::GetDeviceOfInterface(path, node);
  if (rc == err::kFileNotFound) return Fail(ERROR_NO_SUCH_DEVICE_INTERFACE);
  if (rc != err::kSuccess) return Fail(rc);

  SetRef set(handle);
  if (!set) return Fail(err::kInvalidHandle);
  Interface itf;
  // The caller's spelling is a fallback; when the device lists the path, the model's spelling and
  // class replace it.
  itf.path = path;
  for (const auto& i : node.interfaces) {
    if (SameText(i.path, path)) {
      itf.interfaceClass = i.interfaceClass;
      itf.path = i.path;
    }
  }
  itf.flags = InterfaceFlags(node);
  itf.element = ElementOf(*set, node.instanceId, node.setupClass);
  // The size of the list stands for "not found" and is also the position a new entry will get, so
  // index is right for Reserved in both cases.
  size_t index = set->interfaces.size();
  for (size_t i = 0; i < set->interfaces.size(); ++i) {
    if (SameText(set->interfaces[i].path, itf.path)) index = i;
  }
  if (index == set->interfaces.size()) {
    set->interfaces.push_back(itf);
  } else {
    // A known path is not added twice: its flags are refreshed from the model, and records already
    // handed out for it stay valid.
    set->interfaces[index].flags = itf.flags;
  }
  if (out) {
    out->InterfaceClassGuid = itf.interfaceClass;
    out->Flags = itf.flags;
    out->Reserved = index;
  }
  return Succeed();
}

bool SetupDiOpenDeviceInfo(HDEVINFO handle, const std::wstring& instanceId, uint32_t /*flags*/,
                           SP_DEVINFO_DATA* out) {
  if (Faulted("dev.SetupDiOpenDeviceInfo")) return false;
  {
    SetRef set(handle);
    if (!set) return Fail(err::kInvalidHandle);
  }
  model::Device node;
  const uint32_t rc = model::GetDevice(instanceId, node);
  if (rc == err::kFileNotFound) return Fail(ERROR_NO_SUCH_DEVINST);
  if (rc != err::kSuccess) return Fail(rc);

  SetRef set(handle);
  if (!set) return Fail(err::kInvalidHandle);
  // The id is stored as the model spells it, and opening a device that is already in the set
  // returns its existing element.
  const size_t index = ElementOf(*set, node.instanceId, node.setupClass);
  if (out) FillDevice(*set, index, out);
  return Succeed();
}

bool SetupDiGetDeviceInterfaceDetail(HDEVINFO handle, const SP_DEVICE_INTERFACE_DATA& itf,
                                     std::wstring* devicePath, uint32_t capacity,
                                     uint32_t* required, SP_DEVINFO_DATA* device) {
  if (Faulted("dev.SetupDiGetDeviceInterfaceDetail")) return false;
  SetRef set(handle);
  if (!set) return Fail(err::kInvalidHandle);
  // The class must match as well as the range, so a record from another set is likely to be
  // refused here rather than describe the wrong interface.
  if (itf.Reserved >= set->interfaces.size() ||
      set->interfaces[itf.Reserved].interfaceClass != itf.InterfaceClassGuid) {
    return Fail(err::kInvalidParameter);
  }
  const Interface& entry = set->interfaces[itf.Reserved];
  // Filled before the capacity test, so a call that only asks for the size still learns which
  // device owns the interface.
  if (device) FillDevice(*set, entry.element, device);
  return HandOut(entry.path, static_cast<uint32_t>(entry.path.size() + 1), devicePath, capacity,
                 required);
}

bool SetupDiGetDeviceInstanceId(HDEVINFO handle, const SP_DEVINFO_DATA& device, std::wstring* out,
                                uint32_t capacity, uint32_t* required) {
  if (Faulted("dev.SetupDiGetDeviceInstanceId")) return false;
  SetRef set(handle);
  if (!set) return Fail(err::kInvalidHandle);
  const Element* e = FindElement(*set, device);
  if (e == nullptr) return Fail(err::kInvalidParameter);
  return HandOut(e->instanceId, static_cast<uint32_t>(e->instanceId.size() + 1), out, capacity,
                 required);
}

bool SetupDiGetDeviceRegistryProperty(HDEVINFO handle, const SP_DEVINFO_DATA& device,
                                      uint32_t property, uint32_t* regType, std::wstring* out,
                                      uint32_t capacity, uint32_t* required) {
  if (Faulted("dev.SetupDiGetDeviceRegistryProperty")) return false;
  std::wstring instanceId;
  {
    SetRef set(handle);
    if (!set) return Fail(err::kInvalidHandle);
    const Element* e = FindElement(*set, device);
    if (e == nullptr) return Fail(err::kInvalidParameter);
    // Copied because the element may vanish once the lock is released.
    instanceId = e->instanceId;
  }
  if (property >= SPDRP_MAXIMUM_PROPERTY) return Fail(ERROR_INVALID_REG_PROPERTY);

  model::Device node;
  const uint32_t rc = model::GetDevice(instanceId, node);
  if (rc == err::kFileNotFound) return Fail(ERROR_NO_SUCH_DEVINST);
  if (rc != err::kSuccess) return Fail(rc);

  uint32_t type = REG_SZ;
  std::wstring text;
  switch (property) {
    case SPDRP_DEVICEDESC:
      text = node.description;
      break;
    case SPDRP_HARDWAREID:
      type = REG_MULTI_SZ;
      text = MultiString(node.hardwareIds);
      break;
    case SPDRP_COMPATIBLEIDS:
      type = REG_MULTI_SZ;
      text = MultiString(node.compatibleIds);
      break;
    case SPDRP_SERVICE:
      text = node.service;
      break;
    case SPDRP_CLASS:
      text = ClassName(node.setupClass);
      break;
    case SPDRP_CLASSGUID:
      // A device without a setup class leaves the text empty rather than returning a GUID of
      // zeros.
      if (node.setupClass != Guid{}) text = model::GuidText(node.setupClass);
      break;
    case SPDRP_DRIVER:
      text = node.driverKey;
      break;
    case SPDRP_MFG:
      text = node.manufacturer;
      break;
    case SPDRP_FRIENDLYNAME:
      text = node.friendlyName;
      break;
    case SPDRP_ENUMERATOR_NAME:
      // Takes the part before the first backslash, "USB" from "USB\...". Without a backslash, find
      // returns npos and the whole id is used.
      text = node.instanceId.substr(0, node.instanceId.find(L'\\'));
      break;
    default:
      break;  // not kept by the model (location, object name, ...)
  }
  // A property that is empty or not kept gives kInvalidData, whereas a number past the known range
  // has already failed with ERROR_INVALID_REG_PROPERTY.
  if (text.empty()) return Fail(err::kInvalidData);
  // Written ahead of the capacity test, so a size query also learns the type.
  if (regType) *regType = type;
  // A list already carries its zeros; a text needs one more.
  const uint32_t needed = static_cast<uint32_t>(text.size() + (type == REG_SZ ? 1 : 0));
  return HandOut(text, needed, out, capacity, required);
}

bool SetupDiSetClassInstallParams(HDEVINFO handle, const SP_DEVINFO_DATA* device,
                                  const SP_PROPCHANGE_PARAMS* params, uint32_t size) {
  if (Faulted("dev.SetupDiSetClassInstallParams")) return false;
  SetRef set(handle);
  if (!set) return Fail(err::kInvalidHandle);
  Element* e = nullptr;
  if (device) {
    e = FindElement(*set, *device);
    if (e == nullptr) return Fail(err::kInvalidParameter);
  }
  // With a device the parameters belong to that element, without one to the whole set. Null
  // parameters clear the chosen slot whatever size says, and a rejected block leaves the earlier
  // contents in place.
  std::optional<SP_PROPCHANGE_PARAMS>& slot = e ? e->params : set->params;
  if (params == nullptr) {
    slot.reset();
    return Succeed();
  }
  if (size != kPropChangeParamsSize || params->ClassInstallHeader.cbSize != 8 ||
      params->ClassInstallHeader.InstallFunction != DIF_PROPERTYCHANGE) {
    return Fail(err::kInvalidParameter);
  }
  slot = *params;
  return Succeed();
}

bool SetupDiCallClassInstaller(uint32_t installFunction, HDEVINFO handle,
                               const SP_DEVINFO_DATA* device) {
  if (Faulted("dev.SetupDiCallClassInstaller")) return false;
  std::wstring instanceId;
  SP_PROPCHANGE_PARAMS params;
  {
    SetRef set(handle);
    if (!set) return Fail(err::kInvalidHandle);
    if (installFunction != DIF_PROPERTYCHANGE || device == nullptr) {
      return Fail(err::kInvalidParameter);
    }
    const Element* e = FindElement(*set, *device);
    if (e == nullptr) return Fail(err::kInvalidParameter);
    // The device's own parameters win over those of the set. They are copied out under the lock
    // and not cleared, so calling again repeats the same change.
    const auto& chosen = e->params ? e->params : set->params;
    if (!chosen) return Fail(ERROR_NO_CLASSINSTALL_PARAMS);
    params = *chosen;
    instanceId = e->instanceId;
  }
  if (params.Scope != DICS_FLAG_GLOBAL && params.Scope != DICS_FLAG_CONFIGSPECIFIC) {
    return Fail(err::kInvalidParameter);
  }

  model::Device node;
  uint32_t rc = model::GetDevice(instanceId, node);
  // A device the model knows but that is not present counts as missing here, for every kind of
  // state change.
  if (rc == err::kFileNotFound || (rc == err::kSuccess && !node.present)) {
    return Fail(ERROR_NO_SUCH_DEVINST);
  }
  if (rc != err::kSuccess) return Fail(rc);

  switch (params.StateChange) {
    case DICS_ENABLE:
    case DICS_DISABLE:
      rc = model::SetDeviceEnabled(instanceId, params.StateChange == DICS_ENABLE);
      // The device can disappear between the two model calls, so not-found is translated again.
      if (rc == err::kFileNotFound) return Fail(ERROR_NO_SUCH_DEVINST);
      if (rc != err::kSuccess) return Fail(rc);
      return Succeed();
    // These leave the model untouched and succeed once the device has been found present.
    case DICS_PROPCHANGE:
    case DICS_START:
    case DICS_STOP:
      return Succeed();
    default:
      return Fail(err::kInvalidParameter);
  }
}

plat::reg::HKEY SetupDiOpenDevRegKey(HDEVINFO handle, const SP_DEVINFO_DATA& device, uint32_t scope,
                                     uint32_t /*hwProfile*/, uint32_t keyType, uint32_t access) {
  if (Faulted("dev.SetupDiOpenDevRegKey")) return plat::reg::kNull;
  std::wstring instanceId;
  {
    SetRef set(handle);
    if (!set) {
      Fail(err::kInvalidHandle);
      return plat::reg::kNull;
    }
    const Element* e = FindElement(*set, device);
    // Key type and scope are checked before the model is read. Both accepted scopes lead to the
    // same key.
    if (e == nullptr || (keyType != DIREG_DEV && keyType != DIREG_DRV) ||
        (scope != DICS_FLAG_GLOBAL && scope != DICS_FLAG_CONFIGSPECIFIC)) {
      Fail(err::kInvalidParameter);
      return plat::reg::kNull;
    }
    instanceId = e->instanceId;
  }
  model::Device node;
  uint32_t rc = model::GetDevice(instanceId, node);
  if (rc == err::kFileNotFound) {
    Fail(ERROR_NO_SUCH_DEVINST);
    return plat::reg::kNull;
  }
  if (rc != err::kSuccess) {
    Fail(rc);
    return plat::reg::kNull;
  }
  std::wstring path;
  if (keyType == DIREG_DRV) {
    // Without this check the path would end at the Class key itself and open the parent of all
    // drivers' keys.
    if (node.driverKey.empty()) {
      Fail(ERROR_KEY_DOES_NOT_EXIST);
      return plat::reg::kNull;
    }
    path = L"SYSTEM\\CurrentControlSet\\Control\\Class\\" + node.driverKey;
  } else {
    path = L"SYSTEM\\CurrentControlSet\\Enum\\" + node.instanceId + L"\\Device Parameters";
  }
  plat::reg::HKEY key = plat::reg::kNull;
  const long opened = plat::reg::OpenKey(plat::reg::kLocalMachine, path, access, &key);
  if (opened != 0) {
    // A missing key gets its own error, so callers can tell it from a missing device; other
    // registry codes pass through. On success the open key belongs to the caller, as nothing here
    // keeps or closes it.
    Fail(opened == static_cast<long>(err::kFileNotFound) ? ERROR_KEY_DOES_NOT_EXIST
                                                         : static_cast<uint32_t>(opened));
    return plat::reg::kNull;
  }
  Succeed();
  return key;
}

uint32_t CM_Get_DevNode_Status(uint32_t* status, uint32_t* problem, uint32_t devInst,
                               uint32_t flags) {
  uint32_t code = 0;
  // An injected code is returned as it stands, so it should be a CR_ value rather than a
  // last-error code.
  if (fault::Take("dev.CM_Get_DevNode_Status", code)) return code;
  if (status == nullptr || problem == nullptr) return CR_INVALID_POINTER;
  if (flags != 0) return CR_INVALID_FLAG;
  std::wstring instanceId;
  if (!NodeId(devInst, instanceId)) return CR_INVALID_DEVNODE;
  // Local results keep the caller's variables unchanged when the model call fails.
  uint32_t s = 0;
  uint32_t p = 0;
  const uint32_t rc = model::GetDeviceStatus(instanceId, s, p);
  if (rc == err::kFileNotFound) return CR_NO_SUCH_DEVNODE;
  if (rc != err::kSuccess) return CR_FAILURE;
  *status = s;
  *problem = p;
  return CR_SUCCESS;
}

uint32_t CM_Locate_DevNode(uint32_t* devInst, const std::wstring& instanceId, uint32_t flags) {
  uint32_t code = 0;
  if (fault::Take("dev.CM_Locate_DevNode", code)) return code;
  if (devInst == nullptr) return CR_INVALID_POINTER;
  // Any bit other than CM_LOCATE_DEVNODE_PHANTOM is refused.
  if (flags & ~CM_LOCATE_DEVNODE_PHANTOM) return CR_INVALID_FLAG;
  model::Device node;
  const uint32_t rc = model::GetDevice(instanceId, node);
  if (rc == err::kFileNotFound) return CR_NO_SUCH_DEVNODE;
  if (rc != err::kSuccess) return CR_FAILURE;
  // An absent device is found only when the phantom flag is given. The number returned equals
  // DevInst in set records, since both come from NodeHandle.
  if (!node.present && !(flags & CM_LOCATE_DEVNODE_PHANTOM)) return CR_NO_SUCH_DEVNODE;
  *devInst = NodeHandle(node.instanceId);
  return CR_SUCCESS;
}

}  // namespace plat::dev

namespace plat::test {
// Counts sets created and not yet destroyed, so a test can compare the number before and after to
// find a leaked handle.
int OpenDeviceInfoSets() {
  std::lock_guard<std::mutex> lock(plat::dev::g_setLock);
  return static_cast<int>(plat::dev::g_sets.size());
}
}  // namespace plat::test
