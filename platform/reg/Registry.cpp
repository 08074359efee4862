/*
 * Runs registry calls against a tree of keys and values kept in SQLite tables. Apart from CloseKey
 * and the string helpers, a public function first lets a planned fault answer, then builds a Call,
 * which holds the store's lock and one transaction for its lifetime. Begin attaches the file and
 * seeds it, Resolve turns a handle and path into a Target, the function checks rights and runs its
 * SQL, and Finish commits or rolls back. Opened keys live in g_handles, a map of this process that
 * the same lock guards; the tables are shared through the file.
 */
#include "platform/reg/Registry.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Fault.h"
#include "platform/cp/CodePage.h"
#include "platform/reg/Store.h"
#include "platform/reg/System.h"
#include "platform/sys/SysInfo.h"

namespace plat::reg {

using detail::FoldCase;
using detail::kKeyDeleted;
using detail::kMachineId;
using detail::kUsersId;

using detail::Store;
using Statement = plat::store::Statement;
using plat::store::MapError;

namespace {

constexpr uint32_t kCreateLink = 0x0020;
constexpr uint32_t kWriteDac = 0x00040000;
constexpr uint32_t kWriteOwner = 0x00080000;
constexpr uint32_t kMaximumAllowed = 0x02000000;
constexpr uint32_t kGenericAll = 0x10000000;
constexpr uint32_t kGenericExecute = 0x20000000;
constexpr uint32_t kGenericWrite = 0x40000000;
constexpr uint32_t kGenericRead = 0x80000000;
// The read-control bit 0x20000 is left out on purpose: kRead (0x20019) and kWrite (0x20006) both
// carry it, so counting it would make a plain read look like a write.
constexpr uint32_t kWriteRights =
    kSetValue | kCreateSubKey | kCreateLink | kDelete | kWriteDac | kWriteOwner;
constexpr uint32_t kViewFlags = kWow64_32Key | kWow64_64Key;

constexpr HKEY kFirstHandle = 0x1000;
constexpr HKEY kHandleStep = 4;

enum class Hive { Machine, Users };

// An opened key. The key row is looked up again by every call, so a key
// that another process deleted answers kKeyDeleted.
struct Handle {
  // Row id in the key table. The column is AUTOINCREMENT, so the id of a deleted key is not given
  // to a later one and an old handle cannot slide onto a different key.
  int64_t id = 0;
  // The store's generation at the time of opening. Resolve refuses the handle once the two differ,
  // because ids from one store file mean nothing in another.
  uint64_t generation = 0;
  Hive hive = Hive::Machine;
  bool ownUser = false;   // at or below HKEY_USERS\<current user>
  bool redirect = false;  // opened in the 32-bit view (HKLM\SOFTWARE -> WOW6432Node)
  // Key rights after MapAccess: the generic, MAXIMUM_ALLOWED and view bits are already gone, so
  // later calls can test single rights directly.
  uint32_t access = 0;
};

// The open handles of the process; guarded by the store's lock.
std::map<HKEY, Handle> g_handles;
HKEY g_nextHandle = kFirstHandle;

bool IsPredefined(HKEY key) {
  return key == kClassesRoot || key == kCurrentUser || key == kLocalMachine || key == kUsers;
}

// The form kept in the name_ci columns. Lookups by name have to go through it, and it must agree
// with the lower-case names that the schema inserts itself, such as 'software'.
std::string Ci(const std::wstring& name) {
  return cp::Utf8(FoldCase(name));
}

// HKEY_CURRENT_USER is HKEY_USERS\<user name>.
std::wstring UserKeyName(const sys::Profile& p) {
  return p.userName.empty() ? std::wstring(L".DEFAULT") : p.userName;
}

// Set while a detail::SystemWriter lives on the thread.
thread_local bool t_systemWriter = false;

// Decides by hive and process state alone, apart from the rights a handle carries. Calls that
// write values check both.
bool Writable(Hive hive, bool ownUser, const sys::Profile& p) {
  return p.elevated || t_systemWriter || (hive == Hive::Users && ownUser);
}

// Generic and MAXIMUM_ALLOWED rights -> the key rights they stand for.
uint32_t MapAccess(uint32_t access, bool writable, bool* wantsWrite) {
  // Example: kGenericRead | kGenericWrite adds 0x20019 and 0x20006. The write rights among them
  // set *wantsWrite, and the last line strips the generic bits, leaving 0x2001F.
  uint32_t a = access & ~kViewFlags;
  if (a & (kGenericRead | kGenericExecute)) a |= kRead;
  if (a & kGenericWrite) a |= kWrite;
  if (a & kGenericAll) a |= kAllAccess;
  *wantsWrite = (a & kWriteRights) != 0;
  // Expanded after *wantsWrite is computed, so MAXIMUM_ALLOWED alone is not refused where writing
  // is forbidden; it shrinks to kRead there.
  if (a & kMaximumAllowed) a |= writable ? kAllAccess : kRead;
  return a & ~(kGenericRead | kGenericExecute | kGenericWrite | kGenericAll | kMaximumAllowed);
}

// The view a call uses: an explicit flag, else what it inherits. A 32-bit
// OS has one view and ignores the flags.
long Redirected(uint32_t flags, const sys::Profile& p, bool inherited, bool* redirect) {
  *redirect = false;
  // Must come before the test for both flags, since a 32-bit OS accepts even that combination.
  if (!p.is64BitOs) return err::kSuccess;
  flags &= kViewFlags;
  if (flags == kViewFlags) return err::kInvalidParameter;
  *redirect = flags == kWow64_32Key ? true : flags == kWow64_64Key ? false : inherited;
  return err::kSuccess;
}

// Appends to `parts` without clearing it; Resolve relies on that when a root such as
// HKEY_CLASSES_ROOT has already put its own parts in. After an error `parts` may hold the pieces
// read so far.
long Split(const std::wstring& path, std::vector<std::wstring>& parts) {
  if (path.empty()) return err::kSuccess;
  if (path.find(L'\0') != std::wstring::npos) return err::kInvalidParameter;
  std::wstring p = path;
  // "A\B\" gives A and B. With two separators at the end, one remains after this line and yields
  // an empty part, which is refused; a lone "\" becomes empty and is refused just below.
  if (p.back() == L'\\') p.pop_back();  // one trailing separator is tolerated
  if (p.empty()) return detail::kBadPathname;
  size_t start = 0;
  for (;;) {
    size_t sep = p.find(L'\\', start);
    std::wstring part = p.substr(start, sep == std::wstring::npos ? sep : sep - start);
    if (part.empty()) return detail::kBadPathname;  // a leading or doubled separator
    parts.push_back(std::move(part));
    if (sep == std::wstring::npos) break;
    start = sep + 1;
  }
  return err::kSuccess;
}

// What a call resolved its key to.
struct Target {
  int64_t id = 0;
  Hive hive = Hive::Machine;
  bool ownUser = false;
  bool redirect = false;
  // Predefined roots keep this default, so for them Writable is the test that limits writing.
  uint32_t baseAccess = kAllAccess;  // what the handle the call came through allows
  bool created = false;
};

// One call: the profile, the store's lock and an open transaction, rolled
// back unless Finish commits it.
class Call {
 public:
  // The profile is loaded before the lock is taken, because m_lock is declared last. The lock is a
  // plain mutex, so calling a public registry function while a Call lives on the same thread would
  // deadlock.
  Call() : profile(sys::LoadProfile()), store(Store::Instance()), m_lock(store.Lock()) {}
  // Still under the lock, as members are destroyed after this body. It also runs after a commit or
  // a failed Begin, so Rollback has to accept that no transaction is open.
  ~Call() { store.Rollback(); }

  // The order matters: Attach may switch to another store file, and Seed runs a transaction of its
  // own, which must end before the call's transaction starts.
  long Begin(bool write) {
    long rc = store.Attach();
    if (rc != err::kSuccess) return rc;
    Seed();
    return store.Begin(write);
  }

  // An error passed in comes back unchanged after the rollback; success turns into the result of
  // the commit. Callers therefore hand out results after Finish has answered, not before.
  long Finish(long rc) {
    if (rc != err::kSuccess) {
      store.Rollback();
      return rc;
    }
    return store.Commit();
  }

  // Steps from `from` along `parts`; makes the missing keys when `create`.
  long Walk(int64_t from, const std::vector<std::wstring>& parts, bool create, int64_t* out,
            bool* created) {
    // With no parts the loop is skipped and `from` itself is the answer, without a check that its
    // row exists. That is how an empty path names the key of the handle or root.
    int64_t id = from;
    for (const auto& part : parts) {
      std::string ci = Ci(part);
      int rc;
      {
        // The inner block ends this SELECT before the INSERT below is prepared. A row found moves
        // one level down; the next part is then looked up beneath it.
        Statement s = store.Prepare("SELECT id FROM key WHERE parent = ?1 AND name_ci = ?2");
        rc = s.Bind(1, id).Bind(2, ci).Step();
        if (rc == SQLITE_ROW) {
          id = s.Int(0);
          continue;
        }
      }
      if (rc != SQLITE_DONE) return MapError(rc);
      if (!create) return err::kFileNotFound;
      // The roots' children are hives, not keys: none is made here except
      // the current user's own.
      if (id == kMachineId || (id == kUsersId && ci != Ci(UserKeyName(profile))))
        return err::kAccessDenied;
      Statement ins = store.Prepare("INSERT INTO key(parent, name, name_ci) VALUES(?1, ?2, ?3)");
      rc = ins.Bind(1, id).Bind(2, cp::Utf8(part)).Bind(3, ci).Step();
      if (rc != SQLITE_DONE) return MapError(rc);
      // The new row becomes the parent of the next part, so one walk can make several levels.
      id = store.LastInsertId();
      // Set to true but not cleared here; the caller must start it at false.
      if (created) *created = true;
    }
    *out = id;
    return err::kSuccess;
  }

  // A false result has two meanings: with *rc at kSuccess the key is gone, otherwise *rc says why
  // the lookup failed.
  bool KeyExists(int64_t id, long* rc) {
    Statement s = store.Prepare("SELECT 1 FROM key WHERE id = ?1");
    int r = s.Bind(1, id).Step();
    *rc = r == SQLITE_ROW || r == SQLITE_DONE ? err::kSuccess : MapError(r);
    return r == SQLITE_ROW;
  }

  // Resolves `key` + `path` in the view `viewFlags` chooses.
  long Resolve(HKEY key, const std::wstring& path, uint32_t viewFlags, bool create, Target& t) {
    std::vector<std::wstring> parts;
    int64_t base = 0;
    // The view for predefined roots when no flag is given; an opened handle replaces it with its
    // own view below.
    bool inherited = profile.is32BitProcess;
    switch (key) {
      case kLocalMachine:
        base = kMachineId;
        break;
      case kClassesRoot:
        base = kMachineId;
        // Spelled out as parts below HKLM so that the redirection further down applies here too:
        // in the 32-bit view they become SOFTWARE, WOW6432Node, Classes.
        parts = {L"SOFTWARE", L"Classes"};
        break;
      case kUsers:
        base = kUsersId;
        t.hive = Hive::Users;
        break;
      case kCurrentUser:
        base = kUsersId;
        t.hive = Hive::Users;
        parts = {UserKeyName(profile)};
        break;
      default: {
        auto it = g_handles.find(key);
        // Attach, run by Begin, may just have raised the generation, so Begin has to come before
        // Resolve.
        if (it == g_handles.end() || it->second.generation != store.Generation())
          return err::kInvalidHandle;
        const Handle& h = it->second;
        long rc;
        if (!KeyExists(h.id, &rc)) return rc != err::kSuccess ? rc : kKeyDeleted;
        base = h.id;
        t.hive = h.hive;
        t.ownUser = h.ownUser;
        t.baseAccess = h.access;
        inherited = h.redirect;
      }
    }
    long rc = Redirected(viewFlags, profile, inherited, &t.redirect);
    if (rc != err::kSuccess) return rc;
    if (key == kCurrentUser) {
      // The user's own key is one part, whatever characters its name has.
      std::vector<std::wstring> more;
      rc = Split(path, more);
      parts.insert(parts.end(), more.begin(), more.end());
    } else {
      rc = Split(path, parts);
    }
    if (rc != err::kSuccess) return rc;

    // Redirects when the walk starts at HKLM itself: SOFTWARE\App becomes
    // SOFTWARE\WOW6432Node\App, and a path that already names WOW6432Node stays as it is. A handle
    // further down already points at the real key, so its paths are not redirected again; the view
    // is merely passed on to the new handle.
    if (base == kMachineId && t.redirect && !parts.empty() && Ci(parts[0]) == "software" &&
        !(parts.size() > 1 && Ci(parts[1]) == "wow6432node"))
      parts.insert(parts.begin() + 1, L"WOW6432Node");
    // Starting from HKEY_USERS, the first part decides whose keys these are. Any other start keeps
    // what the handle recorded. The bare root belongs to no user.
    if (base == kUsersId) t.ownUser = !parts.empty() && Ci(parts[0]) == Ci(UserKeyName(profile));

    // Looks without creating first, so an existing key can be reached through CreateKey without
    // the right to make sub-keys. The second walk starts again from `base` inside the same
    // transaction.
    rc = Walk(base, parts, false, &t.id, nullptr);
    if (rc != err::kFileNotFound || !create) return rc;
    if (!Writable(t.hive, t.ownUser, profile) || !(t.baseAccess & kCreateSubKey))
      return err::kAccessDenied;
    return Walk(base, parts, true, &t.id, &t.created);
  }

  // Hive roots (HKLM\SOFTWARE, HKU\<user>, ...) and the roots themselves
  // cannot be deleted.
  long CheckDeletable(const Target& t) {
    // Takes the resolved Target, so the rule holds whichever path or handle led to the key.
    if (!Writable(t.hive, t.ownUser, profile)) return err::kAccessDenied;
    Statement s = store.Prepare("SELECT parent FROM key WHERE id = ?1");
    int rc = s.Bind(1, t.id).Step();
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? kKeyDeleted : MapError(rc);
    int64_t parent = s.Int(0);
    // Parent 0 marks the two roots; the other two cases are the hives directly below them, such as
    // HKLM\SOFTWARE.
    if (parent == 0 || parent == kMachineId || parent == kUsersId) return err::kAccessDenied;
    return err::kSuccess;
  }

  // Deletes one key and its values.
  long DeleteOne(int64_t id) {
    // The schema ties no values to their key, so they have to be deleted explicitly or they would
    // stay behind as orphans. Sub-keys are not touched: the caller must have ruled them out or
    // deleted them already.
    int rc = store.Prepare("DELETE FROM value WHERE key = ?1").Bind(1, id).Step();
    if (rc == SQLITE_DONE) rc = store.Prepare("DELETE FROM key WHERE id = ?1").Bind(1, id).Step();
    return rc == SQLITE_DONE ? err::kSuccess : MapError(rc);
  }

  // Changes g_handles, so it must be called while the Call still holds the lock. OpenKey and
  // CreateKey call it after the commit, so a failed commit leaves no handle behind.
  HKEY NewHandle(const Target& t, uint32_t access) {
    HKEY h = g_nextHandle;
    g_nextHandle += kHandleStep;
    // Jumps over the numbers of the predefined roots: after 0x7FFFFFFC the counter would be
    // 0x80000000, which is kClassesRoot, so it moves on to 0x8000000B.
    if (g_nextHandle >= kClassesRoot && g_nextHandle <= kUsers + kHandleStep)
      g_nextHandle = kUsers + 2 * kHandleStep;
    g_handles[h] = Handle{t.id, store.Generation(), t.hive, t.ownUser, t.redirect, access};
    return h;
  }

  sys::Profile profile;
  Store& store;

 private:
  // The keys a Windows machine always has for this profile.
  void Seed() {
    // Failure here is not reported: the transaction is rolled back, the mark is not set, and a
    // later call tries again. Walk is used directly, without the Writable test, so a process that
    // is not elevated can seed the HKLM keys too.
    std::wstring user = UserKeyName(profile);
    // The mark depends on user and OS width, as each combination needs different keys. Abandon
    // clears the marks, so a newly attached file is seeded as well.
    std::string what = "user:" + Ci(user) + (profile.is64BitOs ? "|wow64" : "");
    if (store.Seeded(what)) return;
    if (store.Begin(true) != err::kSuccess) return;
    int64_t id;
    // Existing keys are simply walked through. The HKLM walk below starts at SOFTWARE, which the
    // schema inserts, so it does not meet Walk's ban on new keys directly under HKLM.
    bool ok = Walk(kUsersId, {user}, true, &id, nullptr) == err::kSuccess;
    if (ok && profile.is64BitOs)
      ok = Walk(kMachineId, {L"SOFTWARE", L"WOW6432Node", L"Classes"}, true, &id, nullptr) ==
           err::kSuccess;
    if (ok) ok = SeedContentTypes({L"SOFTWARE", L"Classes"});
    if (ok && profile.is64BitOs) ok = SeedContentTypes({L"SOFTWARE", L"WOW6432Node", L"Classes"});
    if (ok && store.Commit() == err::kSuccess)
      store.MarkSeeded(what);
    else
      store.Rollback();
  }

  // The content types Windows registers for the common file types (the
  // "Content Type" of HKEY_CLASSES_ROOT\.<ext>). A value that is there
  // already is left as it is.
  bool SeedContentTypes(std::vector<std::wstring> classes) {
    static const std::pair<const wchar_t*, const wchar_t*> kTypes[] = {
        {L".htm", L"text/html"},      {L".html", L"text/html"},        {L".css", L"text/css"},
        {L".js", L"text/javascript"}, {L".json", L"application/json"}, {L".xml", L"text/xml"},
        {L".txt", L"text/plain"},     {L".png", L"image/png"},         {L".gif", L"image/gif"},
        {L".jpg", L"image/jpeg"},     {L".jpeg", L"image/jpeg"},       {L".ico", L"image/x-icon"},
        {L".svg", L"image/svg+xml"},  {L".pdf", L"application/pdf"},
    };
    // Adds a last slot that the loop overwrites with one extension after another; `classes` is a
    // copy, so the caller's list is unaffected.
    classes.emplace_back();
    for (const auto& [extension, type] : kTypes) {
      classes.back() = extension;
      int64_t id;
      if (Walk(kMachineId, classes, true, &id, nullptr) != err::kSuccess) return false;
      std::u16string data = cp::ToUtf16(type);
      // The stored size counts the terminating zero: "text/css" has 8 characters and takes 18
      // bytes.
      data.push_back(u'\0');
      const int rc = store
                         .Prepare(
                             "INSERT INTO value(key, name, name_ci, type, data) "
                             "VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(key, name_ci) DO NOTHING")
                         .Bind(1, id)
                         .Bind(2, std::string("Content Type"))
                         .Bind(3, Ci(L"Content Type"))
                         .Bind(4, static_cast<int64_t>(kSz))
                         .BindBlob(5, data.data(), data.size() * sizeof(char16_t))
                         .Step();
      if (rc != SQLITE_DONE) return false;
    }
    return true;
  }

  std::unique_lock<std::mutex> m_lock;
};

bool Fault(const char* op, long* rc) {
  // Public calls ask this before they check arguments or take the lock, so a planned failure wins
  // over other errors and leaves the store and the outputs untouched.
  uint32_t code;
  if (!fault::Take(op, code)) return false;
  *rc = static_cast<long>(code);
  return true;
}

}  // namespace

// While it lives, Writable answers true for this thread in both hives. Keeping the previous value
// lets writers nest: the end of an inner one leaves the outer one in force.
detail::SystemWriter::SystemWriter() : m_previous(t_systemWriter) {
  t_systemWriter = true;
}

// Restores a thread-local flag, so it must run on the thread that constructed it and in reverse
// order of construction.
detail::SystemWriter::~SystemWriter() {
  t_systemWriter = m_previous;
}

long OpenKey(HKEY root, const std::wstring& path, uint32_t access, HKEY* out) {
  long rc;
  if (Fault("reg.OpenKey", &rc)) return rc;
  if (!out) return err::kInvalidParameter;
  *out = kNull;
  Call c;
  if ((rc = c.Begin(false)) != err::kSuccess) return rc;
  Target t;
  if ((rc = c.Resolve(root, path, access, false, t)) != err::kSuccess) return c.Finish(rc);
  bool wantsWrite;
  // The same `access` word served Resolve for its view flags; MapAccess drops those and keeps the
  // rights.
  uint32_t granted = MapAccess(access, Writable(t.hive, t.ownUser, c.profile), &wantsWrite);
  // Refused at opening rather than at the first write. A read-only open of the same key passes.
  if (wantsWrite && !Writable(t.hive, t.ownUser, c.profile)) return c.Finish(err::kAccessDenied);
  if ((rc = c.Finish(rc)) != err::kSuccess) return rc;
  *out = c.NewHandle(t, granted);
  return err::kSuccess;
}

long CreateKey(HKEY root, const std::wstring& path, uint32_t access, HKEY* out, bool* created) {
  long rc;
  if (Fault("reg.CreateKey", &rc)) return rc;
  if (!out) return err::kInvalidParameter;
  *out = kNull;
  if (created) *created = false;
  Call c;
  if ((rc = c.Begin(true)) != err::kSuccess) return rc;
  Target t;
  if ((rc = c.Resolve(root, path, access, true, t)) != err::kSuccess) return c.Finish(rc);
  bool wantsWrite;
  uint32_t granted = MapAccess(access, Writable(t.hive, t.ownUser, c.profile), &wantsWrite);
  // Matters for keys that existed already; making a missing one has passed the Writable test
  // inside Resolve.
  if (wantsWrite && !Writable(t.hive, t.ownUser, c.profile)) return c.Finish(err::kAccessDenied);
  if ((rc = c.Finish(rc)) != err::kSuccess) return rc;
  *out = c.NewHandle(t, granted);
  // Tells whether the key named by the path is new: where a parent had to be made, the keys below
  // it were missing as well.
  if (created) *created = t.created;
  return err::kSuccess;
}

long QueryValue(HKEY key, const std::wstring& name, uint32_t* type, void* data, uint32_t* size) {
  long rc;
  if (Fault("reg.QueryValue", &rc)) return rc;
  if (data && !size) return err::kInvalidParameter;
  Call c;
  if ((rc = c.Begin(false)) != err::kSuccess) return rc;
  Target t;
  if ((rc = c.Resolve(key, L"", 0, false, t)) != err::kSuccess) return c.Finish(rc);
  // A predefined root passes, since its Target keeps kAllAccess.
  if (!(t.baseAccess & kQueryValue)) return c.Finish(err::kAccessDenied);
  uint32_t stored = 0;
  std::string bytes;
  int r;
  {
    Statement s = c.store.Prepare("SELECT type, data FROM value WHERE key = ?1 AND name_ci = ?2");
    r = s.Bind(1, t.id).Bind(2, Ci(name)).Step();
    if (r == SQLITE_ROW) {
      stored = static_cast<uint32_t>(s.Int(0));
      // Copied out so that the statement can end before Finish closes the transaction.
      bytes = s.Bytes(1);
    }
  }
  if (r == SQLITE_DONE) return c.Finish(err::kFileNotFound);
  if (r != SQLITE_ROW) return c.Finish(MapError(r));
  if ((rc = c.Finish(err::kSuccess)) != err::kSuccess) return rc;
  const uint32_t needed = static_cast<uint32_t>(bytes.size());
  if (type) *type = stored;
  // With 18 bytes stored and a buffer of 10, the type is set, *size becomes 18, the buffer stays
  // untouched and the answer is kMoreData. With null `data` the size is reported with success.
  if (data && *size < needed) {
    *size = needed;
    return err::kMoreData;
  }
  if (data) std::copy(bytes.begin(), bytes.end(), static_cast<char*>(data));
  if (size) *size = needed;
  return err::kSuccess;
}

// Neither the type code nor the match between type and size is checked; the bytes are stored as
// they come.
long SetValue(HKEY key, const std::wstring& name, uint32_t type, const void* data, uint32_t size) {
  long rc;
  if (Fault("reg.SetValue", &rc)) return rc;
  if (!data && size) return err::kInvalidParameter;
  if (name.find(L'\0') != std::wstring::npos) return err::kInvalidParameter;
  Call c;
  if ((rc = c.Begin(true)) != err::kSuccess) return rc;
  Target t;
  if ((rc = c.Resolve(key, L"", 0, false, t)) != err::kSuccess) return c.Finish(rc);
  // Writable is tested again although opening tested it: a handle opened while a SystemWriter
  // lived keeps kSetValue after the writer is gone, but may no longer write to HKLM unless the
  // process is elevated.
  if (!(t.baseAccess & kSetValue) || !Writable(t.hive, t.ownUser, c.profile))
    return c.Finish(err::kAccessDenied);
  // A value that exists keeps the spelling of its name.
  int r = c.store
              .Prepare(
                  "INSERT INTO value(key, name, name_ci, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
                  "ON CONFLICT(key, name_ci) DO UPDATE SET type = excluded.type, "
                  "data = excluded.data")
              .Bind(1, t.id)
              .Bind(2, cp::Utf8(name))
              .Bind(3, Ci(name))
              .Bind(4, static_cast<int64_t>(type))
              .BindBlob(5, data, size)
              .Step();
  return c.Finish(r == SQLITE_DONE ? err::kSuccess : MapError(r));
}

// Each call is a fresh query by position. Deleting an entry moves the later ones down by one, so a
// loop that deletes what it finds should stay at index 0 instead of counting up.
long EnumValue(HKEY key, uint32_t index, std::wstring* name, uint32_t* type) {
  long rc;
  if (Fault("reg.EnumValue", &rc)) return rc;
  Call c;
  if ((rc = c.Begin(false)) != err::kSuccess) return rc;
  Target t;
  if ((rc = c.Resolve(key, L"", 0, false, t)) != err::kSuccess) return c.Finish(rc);
  if (!(t.baseAccess & kQueryValue)) return c.Finish(err::kAccessDenied);
  std::string found;
  uint32_t foundType = 0;
  int r;
  {
    Statement s = c.store.Prepare(
        "SELECT name, type FROM value WHERE key = ?1 ORDER BY name_ci LIMIT 1 OFFSET ?2");
    r = s.Bind(1, t.id).Bind(2, static_cast<int64_t>(index)).Step();
    if (r == SQLITE_ROW) {
      found = s.Text(0);
      foundType = static_cast<uint32_t>(s.Int(1));
    }
  }
  if (r == SQLITE_DONE) return c.Finish(err::kNoMoreItems);
  if (r != SQLITE_ROW) return c.Finish(MapError(r));
  if ((rc = c.Finish(err::kSuccess)) != err::kSuccess) return rc;
  if (name) *name = cp::Wide(found);
  if (type) *type = foundType;
  return err::kSuccess;
}

long EnumKey(HKEY key, uint32_t index, std::wstring* name) {
  long rc;
  if (Fault("reg.EnumKey", &rc)) return rc;
  Call c;
  if ((rc = c.Begin(false)) != err::kSuccess) return rc;
  Target t;
  if ((rc = c.Resolve(key, L"", 0, false, t)) != err::kSuccess) return c.Finish(rc);
  // Separate from the right to read values: a handle opened with kQueryValue alone cannot list
  // sub-keys.
  if (!(t.baseAccess & kEnumerateSubKeys)) return c.Finish(err::kAccessDenied);
  std::string found;
  int r;
  {
    Statement s = c.store.Prepare(
        "SELECT name FROM key WHERE parent = ?1 ORDER BY name_ci LIMIT 1 OFFSET ?2");
    // Lists the children of the real key. A handle opened on HKLM\SOFTWARE in the 32-bit view
    // therefore shows what lies below WOW6432Node.
    r = s.Bind(1, t.id).Bind(2, static_cast<int64_t>(index)).Step();
    if (r == SQLITE_ROW) found = s.Text(0);
  }
  if (r == SQLITE_DONE) return c.Finish(err::kNoMoreItems);
  if (r != SQLITE_ROW) return c.Finish(MapError(r));
  if ((rc = c.Finish(err::kSuccess)) != err::kSuccess) return rc;
  if (name) *name = cp::Wide(found);
  return err::kSuccess;
}

long DeleteKeyEx(HKEY key, const std::wstring& sub, uint32_t viewFlag) {
  long rc;
  if (Fault("reg.DeleteKey", &rc)) return rc;
  Call c;
  if ((rc = c.Begin(true)) != err::kSuccess) return rc;
  Target t;
  if ((rc = c.Resolve(key, sub, viewFlag, false, t)) != err::kSuccess) return c.Finish(rc);
  // Runs before the search for sub-keys, so a protected or unwritable key is refused whatever it
  // contains.
  if ((rc = c.CheckDeletable(t)) != err::kSuccess) return c.Finish(rc);
  int r;
  {
    Statement s = c.store.Prepare("SELECT 1 FROM key WHERE parent = ?1 LIMIT 1");
    r = s.Bind(1, t.id).Step();
  }
  if (r == SQLITE_ROW) return c.Finish(err::kAccessDenied);  // it has sub-keys
  if (r != SQLITE_DONE) return c.Finish(MapError(r));
  // Handles still open on the key stay in g_handles; their next use finds no row and answers
  // kKeyDeleted.
  return c.Finish(c.DeleteOne(t.id));
}

long DeleteTree(HKEY root, const std::wstring& path, uint32_t viewFlag) {
  long rc;
  if (Fault("reg.DeleteTree", &rc)) return rc;
  Call c;
  if ((rc = c.Begin(true)) != err::kSuccess) return rc;
  Target t;
  if ((rc = c.Resolve(root, path, viewFlag, false, t)) != err::kSuccess) return c.Finish(rc);
  if ((rc = c.CheckDeletable(t)) != err::kSuccess) return c.Finish(rc);
  // Depth comes first because pairs compare by their first member, which gives the sort below its
  // order.
  std::vector<std::pair<int64_t, int64_t>> keys;  // (depth, id)
  int r;
  {
    // Starts with the target itself at depth 0 and adds the children level by level. The ids are
    // all collected before the first delete, so the query does not read a table that is changing.
    Statement s = c.store.Prepare(
        "WITH RECURSIVE below(id, depth) AS ("
        "  SELECT ?1, 0 UNION ALL"
        "  SELECT key.id, below.depth + 1 FROM key JOIN below ON key.parent = below.id)"
        "SELECT id, depth FROM below");
    s.Bind(1, t.id);
    while ((r = s.Step()) == SQLITE_ROW) keys.emplace_back(s.Int(1), s.Int(0));
  }
  if (r != SQLITE_DONE) return c.Finish(MapError(r));
  // Deepest first, so that no key is ever left without its parent.
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a > b; });
  // For A with child B and grandchild C the order is C, B, A. If one delete fails, Finish rolls
  // back those already done.
  for (const auto& k : keys)
    if ((rc = c.DeleteOne(k.second)) != err::kSuccess) return c.Finish(rc);
  return c.Finish(err::kSuccess);
}

long DeleteValue(HKEY key, const std::wstring& name) {
  long rc;
  if (Fault("reg.DeleteValue", &rc)) return rc;
  Call c;
  if ((rc = c.Begin(true)) != err::kSuccess) return rc;
  Target t;
  if ((rc = c.Resolve(key, L"", 0, false, t)) != err::kSuccess) return c.Finish(rc);
  if (!(t.baseAccess & kSetValue) || !Writable(t.hive, t.ownUser, c.profile))
    return c.Finish(err::kAccessDenied);
  int r = c.store.Prepare("DELETE FROM value WHERE key = ?1 AND name_ci = ?2")
              .Bind(1, t.id)
              .Bind(2, Ci(name))
              .Step();
  if (r != SQLITE_DONE) return c.Finish(MapError(r));
  // Changes is read before Finish runs. No row deleted means there was no such value; the rollback
  // that follows has nothing to undo.
  return c.Finish(c.store.Changes() == 0 ? err::kFileNotFound : err::kSuccess);
}

// Works on the process's map alone, so it takes the lock without a Call and does not open the
// store file. A number that is unknown or already closed is ignored.
void CloseKey(HKEY key) {
  if (IsPredefined(key)) return;
  std::lock_guard<std::mutex> lock(Store::Instance().Lock());
  g_handles.erase(key);
}

// Writes the low byte first by hand, so the result does not depend on the byte order of the
// machine: "Hi" becomes 48 00 69 00 00 00.
std::string EncodeString(const std::wstring& text) {
  std::u16string units = cp::ToUtf16(text);
  std::string out;
  out.reserve((units.size() + 1) * 2);
  for (char16_t u : units) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  out.append(2, '\0');
  return out;
}

// Accepts data without a terminating zero and then stops at the end. Null data gives an empty
// string.
std::wstring DecodeString(const void* data, uint32_t size) {
  if (!data) return {};
  const auto* p = static_cast<const unsigned char*>(data);
  std::u16string units;
  // Needs two whole bytes for each unit, so an odd last byte is dropped: the five bytes 41 00 42
  // 00 43 give "AB".
  for (uint32_t i = 0; i + 1 < size; i += 2) {
    char16_t u = static_cast<char16_t>(p[i] | (p[i + 1] << 8));
    if (u == 0) break;
    units.push_back(u);
  }
  return cp::FromUtf16(units);
}

}  // namespace plat::reg
