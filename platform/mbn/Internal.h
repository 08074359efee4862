#pragma once
// Internal to platform/mbn: the scene store ("mbn.db") and the provider
// thread of the process with its advised sinks.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/mbn/Mbn.h"

namespace plat::mbn::detail {

constexpr const char* kStoreFile = "mbn.db";

// The store file of the current machine folder.
std::string StorePath();

// Microseconds of the system's monotonic clock (real time, the same in
// every process).
uint64_t NowUs();
// The real time at which `delayMs` scaled milliseconds from now have passed.
uint64_t DueUs(uint64_t delayMs);

// A change of the scene that a request makes when it completes. It is kept
// with its due time and applied by whoever reads the scene from then on, so
// that the scene and the completion event agree without the provider thread
// writing the store.
struct Pending {
  std::wstring id;
  uint64_t dueUs = 0;
  Request request = Request::kConnect;
  int32_t status = kOk;
  uint32_t networkError = 0;
  int mode = 0;
  std::wstring providerID;
};

// The scene as the store holds it (pending changes that fell due applied).
struct Scene {
  bool serviceRunning = true;
  std::vector<SimInterface> interfaces;  // in the order they were added

  SimInterface* Find(const std::wstring& id);
  const SimInterface* Find(const std::wstring& id) const;
};

// One write transaction: the scene is read at the start and written back
// at the end when `changed` is set; scripts and the call log are reached
// through the same transaction.
class Tx {
 public:
  virtual ~Tx() = default;
  Scene scene;
  bool changed = false;
  // Takes the next scripted outcome of that request on that interface;
  // false when none is scripted.
  virtual bool TakeOutcome(const std::wstring& id, Request request, Outcome& out) = 0;
  virtual void AddScript(const std::wstring& id, Request request, const Outcome& outcome,
                         int times) = 0;
  virtual void ClearScripts() = 0;
  virtual void AppendCall(const ReceivedCall& call) = 0;
  virtual void AddPending(const Pending& pending) = 0;
  // Errors of the steps above (the first one); the transaction is rolled
  // back when set.
  uint32_t error = 0;
};

// Runs `body` in a write transaction of the store at `path` ("" = the
// current machine folder's). A Windows error number.
uint32_t Transact(const std::function<void(Tx&)>& body, const std::string& path = std::string());
// Reads the scene.
uint32_t ReadScene(Scene& out, const std::string& path = std::string());
uint32_t ReadCalls(std::vector<ReceivedCall>& out, const std::string& path = std::string());
uint32_t ClearCalls(const std::string& path = std::string());

// The record codec ("name=value" lines, values escaped).
std::string Encode(const SimInterface& itf);
void Decode(const std::string& text, SimInterface& itf);
std::string Encode(const Outcome& outcome);
void Decode(const std::string& text, Outcome& outcome);
std::string Encode(const ReceivedCall& call);
std::string Encode(const Pending& pending);
void Decode(const std::string& text, Pending& pending);
void Apply(const Pending& pending, Scene& scene);
void Decode(const std::string& text, ReceivedCall& call);

// Braced upper-case GUID text of `id`; false when it is not a GUID text.
bool NormalizeId(const std::wstring& id, std::wstring& out);
bool SameId(const std::wstring& a, const std::wstring& b);

// The <Name> of a profile text (entities of the five XML characters
// resolved); empty when it has none.
std::wstring ProfileName(const std::wstring& profile);

}  // namespace plat::mbn::detail
