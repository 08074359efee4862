// The scene store of the simulated Mobile Broadband provider: "mbn.db" in
// the machine folder.
//
//   setting(name, value)        "service" = "running" | "stopped"
//   interface(ord, id, body)    one row per interface, in the order added;
//                               body is the record's text (codec below)
//   script(seq, id, request, times, body)
//                               scripted outcomes, taken oldest first;
//                               times < 0 stays until cleared
//   call(seq, body)             the calls received, oldest first
//   pending(seq, id, due, body) changes that requests make when they
//                               complete, with their due time (monotonic
//                               clock, microseconds); applied, in due
//                               order, by every read from then on and
//                               written into the scene by the next write
//
// Every call opens its own connection (nothing is cached); the file is
// opened as every store of the machine folder is (platform/store: mode 0600,
// as it records profile texts, which hold passwords). SQLite is used under
// the model's SQLite lock, which fork() takes first, so a forked child never
// inherits it in the middle of a call.

#include <ctime>

#include "platform/clock/Clock.h"
#include "platform/core/Error.h"
#include "platform/core/Machine.h"
#include "platform/cp/CodePage.h"
#include "platform/mbn/Internal.h"
#include "platform/model/Internal.h"
#include "platform/model/Model.h"
#include "platform/store/Store.h"
#include "platform/text/Record.h"
#include "platform/text/Xml.h"

namespace plat::mbn::detail {

namespace {

constexpr int kSchemaVersion = 1;

// Running this again on an existing store leaves its tables alone. AUTOINCREMENT keeps SQLite from
// handing out the seq of a deleted row again, so ordering by seq stays the order of insertion.
// NOCASE folds ASCII letters only, the same rule as SameId.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS setting("
    "  name TEXT PRIMARY KEY,"
    "  value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS interface("
    "  ord INTEGER PRIMARY KEY,"
    "  id TEXT NOT NULL UNIQUE COLLATE NOCASE,"
    "  body TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS script("
    "  seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  id TEXT NOT NULL COLLATE NOCASE,"
    "  request INTEGER NOT NULL,"
    "  times INTEGER NOT NULL,"
    "  body TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS call("
    "  seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  body TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS pending("
    "  seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  due INTEGER NOT NULL,"
    "  body TEXT NOT NULL);";

using store::MapError;

// One connection to the store.
class Db : public store::Connection {
 public:
  uint32_t Open(const std::string& path) {
    return Connection::Open(path.empty() ? StorePath() : path, {kSchemaVersion, kSchema});
  }
};

// Applies the pending changes that fell due to `scene`; with `consume`,
// removes them from the store (the caller writes the scene back).
uint32_t ApplyDue(Db& db, Scene& scene, bool consume, bool& applied) {
  applied = false;
  // The clock is read once, so all rows are judged against the same moment.
  const int64_t now = static_cast<int64_t>(NowUs());
  std::vector<int64_t> done;
  {
    // Rows with the same due time are applied in the order they were added. With seq 7 due at 500
    // and seq 8 due at 400, seq 8 is applied first, so where both touch the same field seq 7 has
    // the last word.
    store::Statement q =
        db.Prepare("SELECT seq, body FROM pending WHERE due <= ?1 ORDER BY due, seq");
    q.Bind(1, now);
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) {
      Pending pending;
      Decode(q.Text(1), pending);
      Apply(pending, scene);
      done.push_back(q.Int(0));
      applied = true;
    }
    if (rc != SQLITE_DONE) return MapError(rc);
  }
  // A reader leaves the rows in place. It starts from a freshly loaded scene each time, so
  // applying them again on the next read gives the same result.
  if (!consume) return err::kSuccess;
  // The deletes wait until the query above has gone out of scope, so the table is not altered
  // while it is being stepped through.
  for (int64_t seq : done) {
    store::Statement q = db.Prepare("DELETE FROM pending WHERE seq = ?1");
    int rc = q.Bind(1, seq).Step();
    if (rc != SQLITE_DONE) return MapError(rc);
  }
  return err::kSuccess;
}

// Replaces whatever `out` held. Without a "service" row the default of Scene stands, and any
// stored value other than "stopped" counts as running.
uint32_t LoadScene(Db& db, Scene& out) {
  out = Scene();
  {
    store::Statement q = db.Prepare("SELECT value FROM setting WHERE name = 'service'");
    int rc = q.Step();
    if (rc == SQLITE_ROW)
      out.serviceRunning = q.Text(0) != "stopped";
    else if (rc != SQLITE_DONE)
      return MapError(rc);
  }
  store::Statement q = db.Prepare("SELECT body FROM interface ORDER BY ord");
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) {
    // A fresh record for each row matters: Decode leaves a scalar alone when its line is missing,
    // so a reused record would carry values over from the previous interface.
    SimInterface itf;
    Decode(q.Text(0), itf);
    out.interfaces.push_back(std::move(itf));
  }
  return rc == SQLITE_DONE ? err::kSuccess : MapError(rc);
}

// Rewrites all interface rows instead of finding out which changed. It must run inside the
// caller's transaction, as a failure halfway leaves the table partly filled until Transact rolls
// back. Two interfaces whose ids differ only in ASCII case break the UNIQUE rule and make the save
// fail.
uint32_t SaveScene(Db& db, const Scene& scene) {
  {
    store::Statement q =
        db.Prepare("INSERT OR REPLACE INTO setting(name, value) VALUES('service', ?1)");
    int rc = q.Bind(1, std::string(scene.serviceRunning ? "running" : "stopped")).Step();
    if (rc != SQLITE_DONE) return MapError(rc);
  }
  // The old rows must go first, because numbering restarts at 0 and would collide with the ord
  // keys already there.
  uint32_t result = db.Exec("DELETE FROM interface");
  if (result != err::kSuccess) return result;
  int64_t ord = 0;
  for (const auto& itf : scene.interfaces) {
    store::Statement q = db.Prepare("INSERT INTO interface(ord, id, body) VALUES(?1, ?2, ?3)");
    int rc = q.Bind(1, ord++).Bind(2, cp::Utf8(itf.id)).Bind(3, Encode(itf)).Step();
    if (rc != SQLITE_DONE) return MapError(rc);
  }
  return err::kSuccess;
}

// The view of an open transaction that Transact hands to its body. Scripts, pending changes and
// calls are written to the database at once, while edits to the scene stay in memory until
// Transact saves them. The first failure is kept in `error`; from then on each method does
// nothing, and Transact rolls everything back.
class StoreTx : public Tx {
 public:
  explicit StoreTx(Db& db) : m_db(db) {}

  // Takes the oldest script for this interface and request. False means either that none is stored
  // or that the store failed; `error` tells the two apart. A script with times 3 is counted down
  // to 2, then 1, and is deleted by the third call, while one with times -1 is handed out
  // unchanged each time.
  bool TakeOutcome(const std::wstring& id, Request request, Outcome& out) override {
    if (error) return false;
    int64_t seq = 0, times = 0;
    std::string body;
    {
      store::Statement q = m_db.Prepare(
          "SELECT seq, times, body FROM script WHERE id = ?1 AND request = ?2 "
          "ORDER BY seq LIMIT 1");
      int rc = q.Bind(1, cp::Utf8(id)).Bind(2, static_cast<int64_t>(request)).Step();
      if (rc == SQLITE_DONE) return false;
      if (rc != SQLITE_ROW) return Fail(rc);
      seq = q.Int(0);
      times = q.Int(1);
      body = q.Text(2);
    }
    Decode(body, out);
    if (times > 0) {
      const char* sql = times == 1 ? "DELETE FROM script WHERE seq = ?1"
                                   : "UPDATE script SET times = times - 1 WHERE seq = ?1";
      store::Statement q = m_db.Prepare(sql);
      int rc = q.Bind(1, seq).Step();
      if (rc != SQLITE_DONE) return Fail(rc);
    }
    return true;
  }

  // A new script queues behind the older ones for the same interface and request. Behind one with
  // negative times it is not reached until ClearScripts, since TakeOutcome looks only at the
  // lowest seq.
  void AddScript(const std::wstring& id, Request request, const Outcome& outcome,
                 int times) override {
    if (error) return;
    store::Statement q =
        m_db.Prepare("INSERT INTO script(id, request, times, body) VALUES(?1, ?2, ?3, ?4)");
    int rc = q.Bind(1, cp::Utf8(id))
                 .Bind(2, static_cast<int64_t>(request))
                 .Bind(3, static_cast<int64_t>(times < 0 ? -1 : times))
                 .Bind(4, Encode(outcome))
                 .Step();
    if (rc != SQLITE_DONE) Fail(rc);
  }

  void ClearScripts() override {
    // Exec already returns an error code of this module, so it is stored directly and not passed
    // through Fail, which maps SQLite codes.
    if (!error) error = m_db.Exec("DELETE FROM script");
  }

  // ApplyDue has already run when the body gets here, so even a change that is due at once takes
  // effect only with the next read or transaction.
  void AddPending(const Pending& pending) override {
    if (error) return;
    store::Statement q = m_db.Prepare("INSERT INTO pending(due, body) VALUES(?1, ?2)");
    int rc = q.Bind(1, static_cast<int64_t>(pending.dueUs)).Bind(2, Encode(pending)).Step();
    if (rc != SQLITE_DONE) Fail(rc);
  }

  void AppendCall(const ReceivedCall& call) override {
    if (error) return;
    store::Statement q = m_db.Prepare("INSERT INTO call(body) VALUES(?1)");
    int rc = q.Bind(1, Encode(call)).Step();
    if (rc != SQLITE_DONE) Fail(rc);
  }

 private:
  // Keeps the first error, the one that explains the others, and returns false so that a bool
  // method can return the call itself.
  bool Fail(int rc) {
    if (!error) error = MapError(rc);
    return false;
  }

  Db& m_db;
};

// ---------------------------------------------------------------- codec

// Values escape tabs too: a provider's line holds tab-separated parts.
std::string Escape(const std::string& value) {
  return text::EscapeValue(value, text::kTabs);
}

// Builds the record text, one "name=value" line per value. Its overloads mirror those of Reader,
// which lets Fields drive either of them.
class Writer {
 public:
  void operator()(const char* name, const std::wstring& v) { Line(name, Escape(cp::Utf8(v))); }
  // A list becomes one line per element under the same name. An empty list writes nothing, and
  // Reader turns that back into an empty list.
  void operator()(const char* name, const std::vector<std::wstring>& v) {
    for (const auto& s : v) (*this)(name, s);
  }
  void operator()(const char* name, uint64_t v) { Line(name, std::to_string(v)); }
  void operator()(const char* name, int64_t v) { Line(name, std::to_string(v)); }
  void operator()(const char* name, uint32_t v) { Line(name, std::to_string(v)); }
  void operator()(const char* name, int32_t v) { Line(name, std::to_string(v)); }
  void operator()(const char* name, bool v) { Line(name, v ? "1" : "0"); }
  void operator()(const char* name, const std::vector<Provider>& v) {
    // Each part is escaped before the tabs are put between them, so a tab inside a provider name
    // cannot be taken for a separator.
    for (const auto& p : v)
      Line(name, Escape(cp::Utf8(p.providerID)) + "\t" + std::to_string(p.providerState) + "\t" +
                     Escape(cp::Utf8(p.providerName)) + "\t" + std::to_string(p.dataClass));
  }
  std::string Text() const { return m_text; }

 private:
  void Line(const char* name, const std::string& value) {
    m_text += name;
    m_text += '=';
    m_text += value;
    m_text += '\n';
  }
  std::string m_text;
};

// Splits the text into name and value pairs once, then answers lookups by name. The order of lines
// matters only within a list, and unknown names are ignored, so a field can be added without
// making older records unreadable.
class Reader {
 public:
  explicit Reader(const std::string& text) {
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      // Only the first '=' separates, so "profileName=a=b" yields the value "a=b". A line without
      // '=' is dropped.
      size_t eq = line.find('=');
      if (eq != std::string::npos) m_lines.emplace_back(line.substr(0, eq), line.substr(eq + 1));
      start = end + 1;
    }
  }
  // For single values a missing line leaves `v` as it was, so the caller's initial value serves as
  // the default. The lists below differ: they are cleared first.
  void operator()(const char* name, std::wstring& v) {
    if (const std::string* s = Last(name)) v = cp::Wide(text::UnescapeValue(*s));
  }
  void operator()(const char* name, std::vector<std::wstring>& v) {
    v.clear();
    for (const auto& l : m_lines)
      if (l.first == name) v.push_back(cp::Wide(text::UnescapeValue(l.second)));
  }
  void operator()(const char* name, uint64_t& v) {
    if (const std::string* s = Last(name)) v = std::strtoull(s->c_str(), nullptr, 10);
  }
  void operator()(const char* name, int64_t& v) {
    if (const std::string* s = Last(name)) v = std::strtoll(s->c_str(), nullptr, 10);
  }
  // Parsed as 64 bits and then narrowed. Text that does not start with a number gives 0, not the
  // earlier value.
  void operator()(const char* name, uint32_t& v) {
    if (const std::string* s = Last(name))
      v = static_cast<uint32_t>(std::strtoull(s->c_str(), nullptr, 10));
  }
  void operator()(const char* name, int32_t& v) {
    if (const std::string* s = Last(name))
      v = static_cast<int32_t>(std::strtoll(s->c_str(), nullptr, 10));
  }
  void operator()(const char* name, bool& v) {
    if (const std::string* s = Last(name)) v = *s == "1";
  }
  void operator()(const char* name, std::vector<Provider>& v) {
    v.clear();
    for (const auto& l : m_lines) {
      if (l.first != name) continue;
      std::vector<std::string> parts;
      size_t start = 0;
      for (;;) {
        size_t tab = l.second.find('\t', start);
        // For "310\t1\tNet\t4" the parts start at 0, 4, 6 and 10. After the last tab, find returns
        // npos, which as a length means the rest of the line.
        parts.push_back(l.second.substr(start, tab == std::string::npos ? tab : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
      }
      // Makes the four indexes below valid for a line of any shape: missing parts become empty,
      // and so read as empty text or 0, and extra ones are dropped.
      parts.resize(4);
      Provider p;
      p.providerID = cp::Wide(text::UnescapeValue(parts[0]));
      p.providerState = static_cast<uint32_t>(std::strtoull(parts[1].c_str(), nullptr, 10));
      p.providerName = cp::Wide(text::UnescapeValue(parts[2]));
      p.dataClass = static_cast<uint32_t>(std::strtoull(parts[3].c_str(), nullptr, 10));
      v.push_back(std::move(p));
    }
  }

 private:
  // If a name occurs more than once, the last line wins. The pointer leads into m_lines, which
  // does not change after construction.
  const std::string* Last(const char* name) const {
    const std::string* found = nullptr;
    for (const auto& l : m_lines)
      if (l.first == name) found = &l.second;
    return found;
  }
  std::vector<std::pair<std::string, std::string>> m_lines;
};

// The one list of fields for both directions: with Writer it saves a const record, with Reader it
// fills a mutable one, and the type of each member picks the overload. The names are the stored
// format, so after renaming one, values saved under the old name are no longer found.
template <class Io, class Itf>
void Fields(Io& io, Itf& r) {
  io("id", r.id);
  io("cellularClass", r.caps.cellularClass);
  io("voiceClass", r.caps.voiceClass);
  io("dataClass", r.caps.dataClass);
  io("customDataClass", r.caps.customDataClass);
  io("gsmBandClass", r.caps.gsmBandClass);
  io("cdmaBandClass", r.caps.cdmaBandClass);
  io("customBandClass", r.caps.customBandClass);
  io("smsCaps", r.caps.smsCaps);
  io("controlCaps", r.caps.controlCaps);
  io("deviceID", r.caps.deviceID);
  io("manufacturer", r.caps.manufacturer);
  io("model", r.caps.model);
  io("firmwareInfo", r.caps.firmwareInfo);
  io("subscriberID", r.subscriberID);
  io("simIccID", r.simIccID);
  io("telephoneNumber", r.telephoneNumbers);
  io("telephoneNumbersReadable", r.telephoneNumbersReadable);
  io("provider", r.visibleProviders);
  io("registerState", r.registerState);
  io("registerMode", r.registerMode);
  io("providerID", r.providerID);
  io("providerName", r.providerName);
  io("activationState", r.activationState);
  io("profileName", r.profileName);
  io("activationNetworkError", r.activationNetworkError);
}

}  // namespace

// ---------------------------------------------------------------- scene

SimInterface* Scene::Find(const std::wstring& id) {
  // The result points into `interfaces`, so it must not be used after elements have been added or
  // removed.
  for (auto& itf : interfaces)
    if (SameId(itf.id, id)) return &itf;
  return nullptr;
}

const SimInterface* Scene::Find(const std::wstring& id) const {
  for (const auto& itf : interfaces)
    if (SameId(itf.id, id)) return &itf;
  return nullptr;
}

std::string StorePath() {
  return machine::Path(kStoreFile);
}

// Runs `body` on the current scene as one unit: either all its writes and the due changes are
// committed, or none are. The return value is the first error met, or the result of the commit.
uint32_t Transact(const std::function<void(Tx&)>& body, const std::string& path) {
  // Declared first so that it is destroyed last, after the connection and its statements.
  auto sqlite = plat::model::detail::UseSqlite();
  Db db;
  uint32_t result = db.Open(path);
  if (result != err::kSuccess) return result;
  if ((result = db.Begin(true)) != err::kSuccess) return result;
  StoreTx tx(db);
  if ((result = LoadScene(db, tx.scene)) != err::kSuccess) return result;
  bool applied = false;
  if ((result = ApplyDue(db, tx.scene, true, applied)) != err::kSuccess) return result;
  // Due changes have just been removed from the pending table, so the scene must be saved even if
  // the body alters nothing; otherwise they would be lost. A body that edits the scene has to set
  // this flag itself.
  tx.changed = applied;
  body(tx);
  if (tx.error != err::kSuccess) {
    db.Rollback();
    return tx.error;
  }
  if (tx.changed && (result = SaveScene(db, tx.scene)) != err::kSuccess) {
    db.Rollback();
    return result;
  }
  // Commits even when the scene is unchanged, because the body may have written calls, scripts or
  // pending changes directly.
  return db.Commit();
}

uint32_t ReadScene(Scene& out, const std::string& path) {
  auto sqlite = plat::model::detail::UseSqlite();
  Db db;
  uint32_t result = db.Open(path);
  if (result != err::kSuccess) return result;
  // One transaction covers both queries. Without it, a writer could move a pending change into the
  // scene between them, and the change would appear in neither result.
  if ((result = db.Begin(false)) != err::kSuccess) return result;
  result = LoadScene(db, out);
  bool applied = false;
  if (result == err::kSuccess) result = ApplyDue(db, out, false, applied);
  // Nothing was written, so the rollback merely ends the transaction, whether or not the reads
  // succeeded.
  db.Rollback();
  return result;
}

// A single query needs no explicit transaction. On failure `out` keeps the calls read up to that
// point.
uint32_t ReadCalls(std::vector<ReceivedCall>& out, const std::string& path) {
  out.clear();
  auto sqlite = plat::model::detail::UseSqlite();
  Db db;
  uint32_t result = db.Open(path);
  if (result != err::kSuccess) return result;
  store::Statement q = db.Prepare("SELECT body FROM call ORDER BY seq");
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) {
    ReceivedCall call;
    Decode(q.Text(0), call);
    out.push_back(std::move(call));
  }
  return rc == SQLITE_DONE ? err::kSuccess : MapError(rc);
}

uint32_t ClearCalls(const std::string& path) {
  auto sqlite = plat::model::detail::UseSqlite();
  Db db;
  uint32_t result = db.Open(path);
  if (result != err::kSuccess) return result;
  return db.Exec("DELETE FROM call");
}

// ---------------------------------------------------------------- codec

std::string Encode(const SimInterface& itf) {
  Writer w;
  Fields(w, itf);
  return w.Text();
}

void Decode(const std::string& text, SimInterface& itf) {
  Reader r(text);
  Fields(r, itf);
}

std::string Encode(const Outcome& o) {
  Writer w;
  w("delayMs", o.delayMs);
  w("status", o.status);
  w("networkError", o.networkError);
  w("never", o.never);
  return w.Text();
}

void Decode(const std::string& text, Outcome& o) {
  Reader r(text);
  r("delayMs", o.delayMs);
  r("status", o.status);
  r("networkError", o.networkError);
  r("never", o.never);
}

std::string Encode(const ReceivedCall& c) {
  Writer w;
  w("request", static_cast<uint32_t>(c.request));
  w("interfaceID", c.interfaceID);
  w("result", c.result);
  w("requestID", c.requestID);
  w("mode", c.mode);
  w("profile", c.profile);
  w("hasProviderID", c.hasProviderID);
  w("providerID", c.providerID);
  w("dataClass", c.dataClass);
  return w.Text();
}

void Decode(const std::string& text, ReceivedCall& c) {
  Reader r(text);
  // Reader has no overload for the enum, so the value goes through an integer. Starting from the
  // current value keeps it when the line is missing.
  uint32_t request = static_cast<uint32_t>(c.request);
  r("request", request);
  c.request = static_cast<Request>(request);
  r("interfaceID", c.interfaceID);
  r("result", c.result);
  r("requestID", c.requestID);
  r("mode", c.mode);
  r("profile", c.profile);
  r("hasProviderID", c.hasProviderID);
  r("providerID", c.providerID);
  r("dataClass", c.dataClass);
}

// dueUs is left out of the text: it lives in the due column, where the query can compare and sort
// it. A decoded Pending therefore does not carry its due time.
std::string Encode(const Pending& p) {
  Writer w;
  w("id", p.id);
  w("request", static_cast<uint32_t>(p.request));
  w("status", p.status);
  w("networkError", p.networkError);
  w("mode", static_cast<int32_t>(p.mode));
  w("providerID", p.providerID);
  return w.Text();
}

void Decode(const std::string& text, Pending& p) {
  Reader r(text);
  r("id", p.id);
  uint32_t request = static_cast<uint32_t>(p.request);
  r("request", request);
  p.request = static_cast<Request>(request);
  r("status", p.status);
  r("networkError", p.networkError);
  int32_t mode = p.mode;
  r("mode", mode);
  p.mode = mode;
  r("providerID", p.providerID);
}

// Carries out one completed request on the scene. If the interface is no longer there the change
// has no effect, yet ApplyDue still counts it as done and removes it when consuming.
void Apply(const Pending& p, Scene& scene) {
  SimInterface* itf = scene.Find(p.id);
  if (!itf) return;
  // Negative status values are failures; zero and positive ones are successes.
  const bool ok = p.status >= 0;
  switch (p.request) {
    case Request::kConnect:
      itf->activationState = ok ? kActivationActivated : kActivationDeactivated;
      itf->activationNetworkError = ok ? 0 : p.networkError;
      break;
    case Request::kDisconnect:
      // A failed disconnect puts the interface back to activated, whatever state it was in while
      // the request ran.
      itf->activationState = ok ? kActivationDeactivated : kActivationActivated;
      break;
    case Request::kSetRegisterMode:
      // A failed request leaves the mode and provider as they were.
      if (!ok) break;
      itf->registerMode = p.mode;
      if (p.mode == kRegisterModeManual) {
        itf->providerID = p.providerID;
        for (const auto& provider : itf->visibleProviders)
          if (provider.providerID == p.providerID) itf->providerName = provider.providerName;
      }
      break;
    case Request::kScanNetwork:
      break;
  }
}

uint64_t NowUs() {
  return clock::MonotonicUs();
}

// The scale is applied when the request is made, so a later change of scale does not move a due
// time already stored. A delay of 250 ms at scale 0.5 falls due 125000 microseconds from now.
uint64_t DueUs(uint64_t delayMs) {
  return NowUs() + static_cast<uint64_t>(static_cast<double>(delayMs) * clock::Scale() * 1000.0);
}

// ---------------------------------------------------------------- ids and names

bool NormalizeId(const std::wstring& id, std::wstring& out) {
  Guid guid{};
  if (!plat::model::ParseGuid(id, guid)) return false;
  out = plat::model::GuidText(guid);
  return true;
}

// Folds only a to z, by subtracting 32 ('a' is 97, 'A' is 65), so the result does not depend on
// the locale and agrees with the NOCASE columns of the store.
bool SameId(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    wchar_t x = a[i], y = b[i];
    if (x >= L'a' && x <= L'z') x = static_cast<wchar_t>(x - 32);
    if (y >= L'a' && y <= L'z') y = static_cast<wchar_t>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// A plain text search, not an XML parse: it takes the first Name element written without
// attributes or prefix. The 6 skips the start tag, so a tag found at 10 and an end tag at 20 give
// the four characters from 16. If either tag is missing, the result is empty.
std::wstring ProfileName(const std::wstring& profile) {
  size_t open = profile.find(L"<Name>");
  if (open == std::wstring::npos) return std::wstring();
  open += 6;
  size_t close = profile.find(L"</Name>", open);
  if (close == std::wstring::npos) return std::wstring();
  return text::UnescapeXml(profile.substr(open, close - open));
}

}  // namespace plat::mbn::detail
