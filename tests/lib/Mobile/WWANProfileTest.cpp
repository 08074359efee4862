// The temporary profile that CMbnConnection::Connect hands to the provider:
// exact text for every combination of credentials, protocols and values
// that need escaping, and the same text read by an independent XML parser.

#include <gtest/gtest.h>

#include "lib/Mobile/WWAN.h"
#include "platform/cp/CodePage.h"
#include "tests/lib/Mobile/WWANFixture.h"

using namespace KC::Mobile::WWAN;

namespace {

// A value as given and as it must appear in the text.
struct Value {
  std::wstring raw, escaped;
};

struct Values {
  const char* label;
  Value name, apn, user, password;
};

const Values kPlain{"plain",
                    {L"Internet", L"Internet"},
                    {L"internet.example", L"internet.example"},
                    {L"web", L"web"},
                    {L"secret1", L"secret1"}};
const Values kMarkup{"markup",
                     {L"A&B <Net>", L"A&amp;B &lt;Net&gt;"},
                     {L"apn.\"q\"", L"apn.&quot;q&quot;"},
                     {L"o'<&>", L"o&apos;&lt;&amp;&gt;"},
                     {L"p&<>\"'w</Password>", L"p&amp;&lt;&gt;&quot;&apos;w&lt;/Password&gt;"}};

enum class Creds { kNone, kPasswordOnly, kBoth };
enum class Auth { kNone, kPap, kChap, kBoth };

// The expected text, written out line by line.
std::wstring Expected(const Values& v, Creds creds, Auth auth, const std::wstring& subscriber) {
  std::wstring x =
      L"<?xml version=\"1.0\"?>\r"
      L"<MBNProfile xmlns=\"http://www.microsoft.com/networking/WWAN/profile/v1\">\r"
      L"\t<Name>" +
      v.name.escaped +
      L"</Name>\r"
      L"\t<IsDefault>true</IsDefault>\r"
      L"\t<ProfileCreationType>UserProvisioned</ProfileCreationType>\r"
      L"\t<SubscriberID>" +
      subscriber +
      L"</SubscriberID>\r"
      L"\t<AutoConnectOnInternet>false</AutoConnectOnInternet>\r"
      L"\t<ConnectionMode>manual</ConnectionMode>\r"
      L"\t<Context>\r"
      L"\t<AccessString>" +
      v.apn.escaped + L"</AccessString>\r";
  if (creds != Creds::kNone) {
    x += L"\t\t<UserLogonCred>\r";
    x += L"\t\t<UserName>" + (creds == Creds::kBoth ? v.user.escaped : L"") + L"</UserName>\r";
    x += L"\t\t<Password>" + v.password.escaped + L"</Password>\r";
    x += L"\t\t</UserLogonCred>\r";
  }
  if (auth == Auth::kChap || auth == Auth::kBoth) x += L"\t\t<AuthProtocol>CHAP</AuthProtocol>\r";
  if (auth == Auth::kPap) x += L"\t\t<AuthProtocol>PAP</AuthProtocol>\r";
  x += L"\t</Context>\r</MBNProfile>\r";
  return x;
}

// Parses each text (an argument each, hex of UTF-8) with python3's
// xml.etree and prints nine lines for it: the root's name, the child names
// of the root, of Context and of UserLogonCred, the texts of Name,
// AccessString, UserName and Password (hex of UTF-8, "-" when absent) and
// the protocol.
const char* const kParser = R"(
import sys, xml.etree.ElementTree as ET
ns = '{http://www.microsoft.com/networking/WWAN/profile/v1}'
def names(e):
    return ','.join(c.tag[len(ns):] if c.tag.startswith(ns) else '!' + c.tag for c in e)
def text(e):
    return '-' if e is None else (e.text or '').encode().hex()
for arg in sys.argv[1:]:
    root = ET.fromstring(bytes.fromhex(arg))
    ctx = root.find(ns + 'Context')
    cred = ctx.find(ns + 'UserLogonCred')
    proto = ctx.find(ns + 'AuthProtocol')
    print(root.tag[len(ns):] if root.tag.startswith(ns) else '!' + root.tag)
    print(names(root))
    print(names(ctx))
    print('-' if cred is None else names(cred))
    print(text(root.find(ns + 'Name')))
    print(text(ctx.find(ns + 'AccessString')))
    print(text(None if cred is None else cred.find(ns + 'UserName')))
    print(text(None if cred is None else cred.find(ns + 'Password')))
    print('-' if proto is None else proto.text)
)";

std::string HexOf(const std::wstring& text) {
  return kc::test::Hex(plat::cp::Utf8(text));
}

// One combination and the text the provider received for it.
struct Case {
  std::string label;
  const Values* values;
  Creds creds;
  Auth auth;
  TemporaryProfile profile;
  std::wstring text;
};

class WwanProfileTest : public kc::test::WwanTest {};

TEST_F(WwanProfileTest, EveryCombinationGivesTheExactTextAndParsesBack) {
  CMbnConnection connection;
  Attach(connection);
  // Every connect completes after 1 ms (not the default 100 ms).
  plat::mbn::Outcome quick;
  quick.delayMs = 1;
  ASSERT_EQ(0u, plat::test::ScriptMbnRequest(kId, plat::mbn::Request::kConnect, quick, -1));
  std::vector<Case> cases;
  for (const Values* v : {&kPlain, &kMarkup}) {
    for (Creds creds : {Creds::kNone, Creds::kPasswordOnly, Creds::kBoth}) {
      for (Auth auth : {Auth::kNone, Auth::kPap, Auth::kChap, Auth::kBoth}) {
        Case c{std::string(v->label) + " creds " + std::to_string(static_cast<int>(creds)) +
                   " auth " + std::to_string(static_cast<int>(auth)),
               v,
               creds,
               auth,
               TemporaryProfile(),
               std::wstring()};
        SCOPED_TRACE(c.label);
        TemporaryProfile& profile = c.profile;
        profile.name = v->name.raw;
        profile.accessString = v->apn.raw;
        profile.userName = creds == Creds::kBoth ? v->user.raw : L"";
        profile.password = creds == Creds::kNone ? L"" : v->password.raw;
        profile.pap = auth == Auth::kPap || auth == Auth::kBoth;
        profile.chap = auth == Auth::kChap || auth == Auth::kBoth;

        // The text the holder builds is the text the provider receives.
        ASSERT_TRUE(connection.Connect(profile));
        auto profiles = plat::test::MbnProfiles();
        ASSERT_EQ(cases.size() + 1, profiles.size());
        c.text = profiles.back();
        EXPECT_EQ(Expected(*v, creds, auth, kSubscriber), c.text);
        EXPECT_EQ(c.text, BuildTemporaryProfile(profile, kSubscriber));
        cases.push_back(c);
      }
    }
  }

  // One python3 run reads every text (on a busy machine a run costs seconds).
  std::vector<std::string> args;
  for (const Case& c : cases) args.push_back(HexOf(c.text));
  std::string out;
  ASSERT_EQ(0, kc::test::RunPython(kParser, args, &out)) << out;
  const auto all = kc::test::Lines(out);
  ASSERT_EQ(9 * cases.size(), all.size()) << out;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    const std::string* lines = &all[9 * i];
    EXPECT_EQ("MBNProfile", lines[0]);
    EXPECT_EQ(
        "Name,IsDefault,ProfileCreationType,SubscriberID,AutoConnectOnInternet,"
        "ConnectionMode,Context",
        lines[1]);
    std::string context = "AccessString";
    if (c.creds != Creds::kNone) context += ",UserLogonCred";
    if (c.auth != Auth::kNone) context += ",AuthProtocol";
    EXPECT_EQ(context, lines[2]);
    EXPECT_EQ(c.creds == Creds::kNone ? "-" : "UserName,Password", lines[3]);
    EXPECT_EQ(HexOf(c.values->name.raw), lines[4]);
    EXPECT_EQ(HexOf(c.values->apn.raw), lines[5]);
    EXPECT_EQ(c.creds == Creds::kNone ? "-" : HexOf(c.profile.userName), lines[6]);
    EXPECT_EQ(c.creds == Creds::kNone ? "-" : HexOf(c.values->password.raw), lines[7]);
    EXPECT_EQ(c.auth == Auth::kNone ? "-" : c.auth == Auth::kPap ? "PAP" : "CHAP", lines[8]);
  }
  // The provider took the profile's name for the connection's.
  int state = 0;
  std::wstring name;
  ASSERT_TRUE(connection.GetConnectionState(state, name));
  EXPECT_EQ(MBN_ACTIVATION_STATE_ACTIVATED, state);
  EXPECT_EQ(kMarkup.name.raw, name);
}

}  // namespace
