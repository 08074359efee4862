// The KSRS (reports and logs) and KADS (advertisements) proxies against the
// services played by python3-spyne: the action, element names and order of
// every request (checked by xmllint against the service descriptions), the
// values the peer read, what the proxies read of replies, and failures.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/WebService/Fault.h"
#include "lib/WebService/Proxies.h"
#include "lib/WebService/Transport.h"
#include "tests/lib/WebService/WsPeer.h"
#include "tests/support/Support.h"

namespace {

using kc::test::SoapEnvelope;
using kc::test::WsPeer;

const std::string kRoot = KC::WebService::kNamespaceRoot;
const std::string kKsrs = "{" + kRoot + "/ns/KSRS}";
const std::string kKads = "{" + kRoot + "/ns/KADS}";

// "{ns}a,{ns}b,..." of the names.
std::string Qualified(const std::string& ns, const std::vector<std::string>& names) {
  // The comma goes in before each name but the first, so an empty list gives an empty string.
  // Expected() tests for that case itself and puts "-" in its place.
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + ns + n;
  return out;
}

// Fixture with one peer that answers for both services, under two paths, and one proxy for each.
// Requests are numbered from 1 in the order they were sent, so the number a test passes to
// Validate() or Raw() depends on how many calls it has made before; adding a call in the middle
// shifts the later numbers.
class ReportAdProxyTest : public kc::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // The peer has to be running before its URLs can be asked for, and the ASSERT ends the setup
    // at once with the peer's own output if it did not start.
    m_peer = std::make_unique<WsPeer>(kRoot);
    ASSERT_TRUE(m_peer->Started()) << m_peer->Output();
    m_ksrsUrl = m_peer->Url("http", "/ksrs.asmx");
    m_kadsUrl = m_peer->Url("http", "/kads.asmx");
    ASSERT_EQ(SOAP_OK, KC::WebService::UseHttpTransport(&m_ksrs));
    ASSERT_EQ(SOAP_OK, KC::WebService::UseHttpTransport(&m_kads));
    // The proxy keeps only the pointer from c_str(), so the URL strings are members, not locals,
    // and must not be changed once they are set here.
    m_ksrs.soap_endpoint = m_ksrsUrl.c_str();
    m_kads.soap_endpoint = m_kadsUrl.c_str();
  }

  // "<action>\t<element>\t<children>" of the last request.
  std::string LastRequest() const {
    // The peer's request lines are tab-separated. `action` is the first tab and `user` the third,
    // so joining the text before the one to the text from the other drops the second and third
    // fields: "A\tB\tC\tE\tF" becomes "A\tE\tF", the form that Expected() builds.
    auto lines = m_peer->Requests();
    if (lines.empty()) return "";
    std::string line = lines.back();
    size_t action = line.find('\t');
    size_t user = line.find('\t', line.find('\t', action + 1) + 1);
    return line.substr(0, action) + line.substr(user);
  }
  // Builds the text LastRequest() should return. The quotes around the action are part of the
  // comparison, and the children are compared as one string, so a missing, additional or reordered
  // element fails the test. For KSRS and SubmitReport the action ends in "/ns/KSRS/SubmitReport"
  // and the element is the same namespace in braces followed by SubmitReport.
  std::string Expected(const std::string& service, const std::string& op,
                       const std::vector<std::string>& children) const {
    std::string ns = "{" + kRoot + "/ns/" + service + "}";
    return "\"" + kRoot + "/ns/" + service + "/" + op + "\"\t" + ns + op + "\t" +
           (children.empty() ? "-" : Qualified(ns, children));
  }
  // The tests compare the result with "0\n", a status followed by its newline, so the text is
  // matched whole and not turned into a number.
  std::string Validate(int n, const std::string& service) const {
    return m_peer->Validate(n, KC_WS_GEN_DIR, service);
  }
  // The bytes as they were sent, for what a parser would hide: prefixes, self-closed tags and
  // elements written without content.
  std::string Raw(int n) const { return kc::test::ReadBytes(m_peer->RequestFile(n)); }

  // Held by pointer because the peer can be made only in SetUp(), after the base class has done
  // its own.
  std::unique_ptr<WsPeer> m_peer;
  // Declared ahead of the proxies, so they are destroyed after them and the endpoint pointers stay
  // valid for the proxies' whole life.
  std::string m_ksrsUrl, m_kadsUrl;
  KSRSSoap12Proxy m_ksrs;
  KADSSoap12Proxy m_kads;
};

// The order matters: the expected text of each item is built by walking this list, so it has to
// follow the order in which the elements are written. A field added to the log type needs its name
// here at the right place, and the count of 29 named below changes with it.
const std::vector<std::string> kNetworkLogFields = {"InstallationID",
                                                    "IPAddress",
                                                    "NetworkTypePreference",
                                                    "ConnectTime",
                                                    "ConnectNetworkType",
                                                    "ConnectNetworkMode",
                                                    "ConnectNetworkFrequency",
                                                    "ConnectRSCP",
                                                    "ConnectECNO",
                                                    "ConnectRSSI",
                                                    "ConnectCellID",
                                                    "ConnectCellLAC",
                                                    "ConnectQOS",
                                                    "ConnectNetworkName",
                                                    "ConnectNetworkOpCode",
                                                    "ConnectLatency",
                                                    "DisconnectTime",
                                                    "DisconnectNetworkType",
                                                    "DisconnectNetworkMode",
                                                    "DisconnectNetworkFrequency",
                                                    "DisconnectRSCP",
                                                    "DisconnectECNO",
                                                    "DisconnectRSSI",
                                                    "DisconnectCellID",
                                                    "DisconnectCellLAC",
                                                    "DisconnectQOS",
                                                    "DisconnectNetworkName",
                                                    "DisconnectNetworkOpCode",
                                                    "Roaming"};

TEST_F(ReportAdProxyTest, NetworkLogsReachThePeerFieldByField) {
  m_peer->Values(R"({"InformNetworkLogsResult": "OK 2"})");
  // Some fields are left unset on purpose, among them InstallationID, both frequencies and
  // DisconnectRSCP. The texts among them must arrive as empty elements and the numbers as 0, not
  // be left out.
  KSRS__cNetworkLog full;
  full.IPAddress = L"203.0.113.7";
  full.NetworkTypePreference = L"AUTO";
  full.ConnectTime = 1349616103;
  full.ConnectNetworkType = L"3G";
  full.ConnectNetworkMode = L"HSPA";
  full.ConnectRSCP = -85;
  full.ConnectECNO = -7;
  full.ConnectRSSI = 17;
  full.ConnectCellID = L"123456";
  full.ConnectCellLAC = L"4660";
  // Holds a letter outside ASCII and the characters XML has to escape, so both the encoding and
  // the escaping are put to the test on the way to the peer.
  full.ConnectNetworkName = L"Oper\u00e4tor <&>";
  full.ConnectLatency = 48;
  full.DisconnectTime = 1349616403;
  full.DisconnectRSSI = 12;
  full.DisconnectNetworkOpCode = L"24405";
  full.Roaming = true;
  KSRS__cNetworkLog empty;
  KSRS__ArrayOfCNetworkLog logs;
  // The list holds pointers to locals, which therefore have to live until the call returns. The
  // second item is left as constructed and shows what defaults look like on the wire.
  logs.cNetworkLog = {&full, &empty};
  _KSRS__InformNetworkLogs request;
  request.installationID = L"INST-0042";
  request.networkLogs = &logs;
  _KSRS__InformNetworkLogsResponse response;
  ASSERT_EQ(SOAP_OK, m_ksrs.InformNetworkLogs(&request, response))
      << KC::WebService::FaultText(&m_ksrs);
  EXPECT_EQ(L"OK 2", response.InformNetworkLogsResult);
  EXPECT_EQ(Expected("KSRS", "InformNetworkLogs", {"installationID", "networkLogs"}),
            LastRequest());
  EXPECT_EQ("0\n", Validate(1, "KSRS"));

  // Python's reading of the items: every one of the 29 fields in order.
  std::string check;
  // The script takes the last child of the envelope, which is the body whether or not a header
  // comes before it, and prints one line per cNetworkLog with its children as name=value joined by
  // "|". Cutting len(ns) characters off each tag removes the namespace, and an element without
  // text prints as an empty value.
  ASSERT_EQ(0, kc::test::RunPython(
                   "import sys, xml.etree.ElementTree as ET\n"
                   "ns='{'+sys.argv[2]+'/ns/KSRS}'\n"
                   "body=list(ET.parse(sys.argv[1]).getroot())[-1]\n"
                   "for item in body.iter(ns+'cNetworkLog'):\n"
                   "  print('|'.join(c.tag[len(ns):]+'='+(c.text or '') for c in item))\n",
                   {m_peer->RequestFile(1), kRoot}, &check));
  std::vector<std::string> items = kc::test::Lines(check);
  ASSERT_EQ(2u, items.size()) << check;
  std::string fullExpected, emptyExpected;
  for (const auto& name : kNetworkLogFields) {
    // Only fields with a non-empty text are listed; the lambda below gives an empty string for the
    // others. DisconnectRSCP and DisconnectECNO were never set, yet stand here as "0" because
    // numbers are written even then. The time 1349616103 is 13:21:43 UTC on 7 October 2012, and
    // the disconnect time is 300 seconds later, 13:26:43.
    static const std::map<std::string, std::string> kFull = {
        {"IPAddress", "203.0.113.7"},
        {"NetworkTypePreference", "AUTO"},
        {"ConnectTime", "2012-10-07T13:21:43Z"},
        {"ConnectNetworkType", "3G"},
        {"ConnectNetworkMode", "HSPA"},
        {"ConnectRSCP", "-85"},
        {"ConnectECNO", "-7"},
        {"ConnectRSSI", "17"},
        {"ConnectCellID", "123456"},
        {"ConnectCellLAC", "4660"},
        {"ConnectNetworkName", "Oper\u00e4tor <&>"},
        {"ConnectLatency", "48"},
        {"DisconnectTime", "2012-10-07T13:26:43Z"},
        {"DisconnectECNO", "0"},
        {"DisconnectRSCP", "0"},
        {"DisconnectRSSI", "12"},
        {"DisconnectNetworkOpCode", "24405"},
        {"Roaming", "true"}};
    auto value = [&](const std::map<std::string, std::string>& m) {
      auto it = m.find(name);
      return it == m.end() ? std::string() : it->second;
    };
    fullExpected += (fullExpected.empty() ? "" : "|") + name + "=" + value(kFull);
    // An item nobody filled in: times become the start of 1970, numbers 0 and the flag false,
    // while the texts are empty and so are not listed.
    static const std::map<std::string, std::string> kEmpty = {
        {"ConnectTime", "1970-01-01T00:00:00Z"},
        {"ConnectRSCP", "0"},
        {"ConnectECNO", "0"},
        {"ConnectRSSI", "0"},
        {"ConnectLatency", "0"},
        {"DisconnectTime", "1970-01-01T00:00:00Z"},
        {"DisconnectRSCP", "0"},
        {"DisconnectECNO", "0"},
        {"DisconnectRSSI", "0"},
        {"Roaming", "false"}};
    emptyExpected += (emptyExpected.empty() ? "" : "|") + name + "=" + value(kEmpty);
  }
  // Comparing whole lines checks names, values and order together, which separate searches for
  // each field would not.
  EXPECT_EQ(fullExpected, items[0]);
  EXPECT_EQ(emptyExpected, items[1]);
  auto received = m_peer->Received();
  ASSERT_EQ(1u, received.size());
  // These look at the values as the peer's service decoded them, after its own type conversion:
  // -85 has to be a number and true a boolean, not quoted text. The time is matched only up to the
  // seconds, without its zone.
  EXPECT_NE(std::string::npos, received[0].find("\"installationID\": \"INST-0042\""))
      << received[0];
  EXPECT_NE(std::string::npos, received[0].find("[\"ConnectTime\", \"2012-10-07T13:21:43"))
      << received[0];
  EXPECT_NE(std::string::npos, received[0].find("[\"ConnectRSCP\", -85]")) << received[0];
  EXPECT_NE(std::string::npos, received[0].find("[\"Roaming\", true]")) << received[0];
}

TEST_F(ReportAdProxyTest, MasterLogsWithAndWithoutTheirLists) {
  // Null pointers write nothing at all.
  _KSRS__InformMasterLogs request;
  request.installationID = L"INST-0042";
  // Zero is still a date here: the field is a plain value, not a pointer, so it is written as the
  // start of 1970, while the unset lists and install data disappear.
  request.logDate = 0;
  _KSRS__InformMasterLogsResponse response;
  ASSERT_EQ(SOAP_OK, m_ksrs.InformMasterLogs(&request, response))
      << KC::WebService::FaultText(&m_ksrs);
  EXPECT_EQ(Expected("KSRS", "InformMasterLogs", {"installationID", "logDate"}), LastRequest());
  // The searched text runs from logDate straight into the closing tag of the operation, which
  // proves that nothing was written for the null pointers after it.
  EXPECT_NE(std::string::npos,
            Raw(1).find("<KSRS:logDate>1970-01-01T00:00:00Z</KSRS:logDate></KSRS:InformMaster"))
      << Raw(1);
  EXPECT_EQ("0\n", Validate(1, "KSRS"));

  // Every list, one of them empty: its wrapper is written without children.
  KSRS__cInstallData install;
  // InstallationID of the install data stays unset, and the check on the received values below
  // expects it as an empty text right after the SIM number.
  install.SIMIMSINumber = L"244051234567890";
  install.IsReinstall = true;
  install.Brand = L"b";
  KSRS__cFinSession session;
  session.sessionID = L"S1";
  session.sessionStarted = 1349616103;
  session.sessionEnded = 1349616163;
  session.sessionRating = 4;
  KSRS__ArrayOfCFinSession sessions;
  sessions.cFinSession = {&session};
  // Left empty but still attached to the request below, to tell an empty list from a null pointer.
  KSRS__ArrayOfCFinLog finLogs;
  KSRS__cUsageLog usage;
  usage.date = 1349053200;
  usage.elementID = L"btnConnect";
  usage.clickCount = 12;
  KSRS__ArrayOfCUsageLog usageLogs;
  usageLogs.cUsageLog = {&usage};
  // The same request object is used again, so installationID carries over from the first call and
  // only the date and the lists are new.
  request.logDate = 1349616103;
  request.installData = &install;
  request.finSessionList = &sessions;
  request.finLogList = &finLogs;
  request.usageLogList = &usageLogs;
  m_peer->Values(R"({"InformMasterLogsResult": "stored"})");
  ASSERT_EQ(SOAP_OK, m_ksrs.InformMasterLogs(&request, response))
      << KC::WebService::FaultText(&m_ksrs);
  EXPECT_EQ(L"stored", response.InformMasterLogsResult);
  EXPECT_EQ(Expected("KSRS", "InformMasterLogs",
                     {"installationID", "logDate", "installData", "finSessionList", "finLogList",
                      "usageLogList"}),
            LastRequest());
  // An empty list keeps its element, unlike the null pointer of the first request, whose element
  // was missing altogether.
  EXPECT_NE(std::string::npos, Raw(2).find("<KSRS:finLogList></KSRS:finLogList>")) << Raw(2);
  EXPECT_EQ("0\n", Validate(2, "KSRS"));
  auto received = m_peer->Received();
  ASSERT_EQ(2u, received.size());
  EXPECT_NE(std::string::npos,
            received[1].find("[\"SIMIMSINumber\", \"244051234567890\"], [\"InstallationID\", "
                             "\"\"]"))
      << received[1];
  EXPECT_NE(std::string::npos, received[1].find("[\"IsReinstall\", true]")) << received[1];
  // The brackets nest as list, item, then name and value pair, so "[[[" opens all three at once.
  // The session lasts 60 seconds, from 13:21:43 to 13:22:43.
  EXPECT_NE(std::string::npos,
            received[1].find("[[[\"sessionID\", \"S1\"], [\"sessionStarted\", "
                             "\"2012-10-07T13:21:43+00:00\"], [\"sessionEnded\", "
                             "\"2012-10-07T13:22:43+00:00\"], [\"sessionRating\", 4]]]"))
      << received[1];
  // 1349053200 is one hour past midnight UTC on 1 October 2012, so any shift by a local time zone
  // would show in this text.
  EXPECT_NE(std::string::npos,
            received[1].find("[[[\"date\", \"2012-10-01T01:00:00+00:00\"], [\"elementID\", "
                             "\"btnConnect\"], [\"clickCount\", 12]]]"))
      << received[1];
}

// The other operations: action, element order, validity and the answer read.
TEST_F(ReportAdProxyTest, TheOtherReportOperations) {
  // problemEnded, supportType and several other fields are left out on purpose; the peer must read
  // them as the start of 1970 and as empty texts, each in its place.
  KSRS__cFinLog finLog;
  finLog.sessionID = L"S1";
  finLog.errorCode = L"E42";
  finLog.problemStarted = 1;
  finLog.duration = 30;
  finLog.status = L"Fixed";
  finLog.timeNetBack = 5;
  finLog.additionalInfo = L"a\tb";
  KSRS__ArrayOfCFinLog finLogs;
  finLogs.cFinLog = {&finLog};
  _KSRS__InformFinLogs fin;
  fin.installationID = L"I";
  fin.finLogList = &finLogs;
  _KSRS__InformFinLogsResponse finResponse;
  m_peer->Values(
      R"({"InformFinLogsResult": "f", "InformUsageLogsResult": "u",
          "InformMetricLogsResult": "m", "SubmitReportResult": "r"})");
  // The values set above serve all four operations of this test. Each has its own letter as its
  // answer, so a reply read into the wrong response would be noticed.
  ASSERT_EQ(SOAP_OK, m_ksrs.InformFinLogs(&fin, finResponse)) << KC::WebService::FaultText(&m_ksrs);
  EXPECT_EQ(L"f", finResponse.InformFinLogsResult);
  EXPECT_EQ(Expected("KSRS", "InformFinLogs", {"installationID", "finLogList"}), LastRequest());
  EXPECT_EQ("0\n", Validate(1, "KSRS"));
  EXPECT_NE(std::string::npos,
            m_peer->Received().back().find(
                "[[[\"sessionID\", \"S1\"], [\"errorCode\", \"E42\"], [\"problemStarted\", "
                "\"1970-01-01T00:00:01+00:00\"], [\"problemEnded\", \"1970-01-01T00:00:00+00:00\"],"
                " [\"duration\", 30], [\"supportType\", \"\"], [\"attemptedResolutions\", \"\"], "
                "[\"status\", \"Fixed\"], [\"timeNetBack\", 5], [\"finishReason\", \"\"], "
                "[\"parameters\", \"\"], [\"additionalInfo\", \"a\\tb\"]]]"))
      << m_peer->Received().back();

  // Sent as constructed: installationID and logDate are written even so, but the null usage list
  // is not, which is why only two children are expected.
  _KSRS__InformUsageLogs usage;
  _KSRS__InformUsageLogsResponse usageResponse;
  ASSERT_EQ(SOAP_OK, m_ksrs.InformUsageLogs(&usage, usageResponse));
  EXPECT_EQ(L"u", usageResponse.InformUsageLogsResult);
  EXPECT_EQ(Expected("KSRS", "InformUsageLogs", {"installationID", "logDate"}), LastRequest());
  EXPECT_EQ("0\n", Validate(2, "KSRS"));

  KSRS__cInstallData install;
  _KSRS__InformMetricLogs metric;
  // Pointing at a default object is enough to make the element appear, with its members at their
  // defaults, as the IsReinstall check below shows.
  metric.installData = &install;
  _KSRS__InformMetricLogsResponse metricResponse;
  ASSERT_EQ(SOAP_OK, m_ksrs.InformMetricLogs(&metric, metricResponse));
  EXPECT_EQ(L"m", metricResponse.InformMetricLogsResult);
  EXPECT_EQ(Expected("KSRS", "InformMetricLogs", {"installationID", "logDate", "installData"}),
            LastRequest());
  EXPECT_EQ("0\n", Validate(3, "KSRS"));
  EXPECT_NE(std::string::npos, Raw(3).find("<KSRS:IsReinstall>false</KSRS:IsReinstall>"));

  _KSRS__SubmitReport report;
  report.type = L"system";
  // An XML parser turns a bare CR LF into a single LF. The peer can report "\r\n" only if the
  // carriage return was sent as a character reference, so this text guards that escaping as well
  // as the markup and the non-ASCII letter.
  report.report = L"<report>\r\n  \u00e4</report>";
  _KSRS__SubmitReportResponse reportResponse;
  ASSERT_EQ(SOAP_OK, m_ksrs.SubmitReport(&report, reportResponse));
  EXPECT_EQ(L"r", reportResponse.SubmitReportResult);
  EXPECT_EQ(Expected("KSRS", "SubmitReport", {"type", "report"}), LastRequest());
  EXPECT_EQ("0\n", Validate(4, "KSRS"));
  EXPECT_NE(std::string::npos,
            m_peer->Received().back().find(
                "\"type\": \"system\", \"report\": \"<report>\\r\\n  \u00e4</report>\""))
      << m_peer->Received().back();

  // A response without its result element reads as an empty result.
  m_peer->Mode("raw 200");
  m_peer->Reply(SoapEnvelope("<InformFinLogsResponse xmlns=\"" + kRoot + "/ns/KSRS\"/>"));
  // finResponse still holds "f" from the first call, so the empty result also proves that a new
  // reply replaces the old contents.
  ASSERT_EQ(SOAP_OK, m_ksrs.InformFinLogs(&fin, finResponse));
  EXPECT_EQ(L"", finResponse.InformFinLogsResult);
}

TEST_F(ReportAdProxyTest, AdsFromThePeer) {
  // "AAEC/w==" is the bytes 0, 1, 2, 255.
  m_peer->Values(R"({"ads": [
      {"id": "AD-1", "DateCreated": "2012-10-07T13:21:43+00:00",
       "DateUpdated": "2012-10-07T13:21:44+00:00", "IsLive": true, "IsArchived": false,
       "IsPermanent": true, "Title": "T <i>", "Url": "https://ad.invalid/?a=1&b=2",
       "Image": "AAEC/w==", "Priority": "10", "InOrder": 3},
      {"id": "AD-2", "DateCreated": "1970-01-01T00:00:00+00:00",
       "DateUpdated": "1970-01-01T00:00:00+00:00", "IsLive": false, "IsArchived": true, "IsPermanent": false,
       "InOrder": null}]})");
  _KADS__GetAds request;
  request.InstallationID = L"INST-0042";
  _KADS__GetAdsResponse response;
  ASSERT_EQ(SOAP_OK, m_kads.GetAds(&request, response)) << KC::WebService::FaultText(&m_kads);
  // AdditionalInfo was never set, yet its element is expected: an unset text is sent empty, not
  // left out.
  EXPECT_EQ(Expected("KADS", "GetAds", {"InstallationID", "AdditionalInfo"}), LastRequest());
  EXPECT_EQ("0\n", Validate(1, "KADS"));
  // The result and each ad are pointers that may be null, hence the ASSERT before every first use;
  // an EXPECT would go on and read through the null.
  ASSERT_NE(nullptr, response.GetAdsResult);
  const auto& ads = response.GetAdsResult->cAd;
  ASSERT_EQ(2u, ads.size());
  ASSERT_NE(nullptr, ads[0]);
  EXPECT_EQ(L"AD-1", ads[0]->id);
  EXPECT_EQ(1349616103, ads[0]->DateCreated);
  EXPECT_EQ(1349616104, ads[0]->DateUpdated);
  EXPECT_TRUE(ads[0]->IsLive);
  EXPECT_FALSE(ads[0]->IsArchived);
  EXPECT_TRUE(ads[0]->IsPermanent);
  EXPECT_EQ(L"T <i>", ads[0]->Title);
  EXPECT_EQ(L"https://ad.invalid/?a=1&b=2", ads[0]->Url);
  ASSERT_NE(nullptr, ads[0]->Image);
  // The picture is a pointer with a length, and the sample contains a zero byte, so the bytes are
  // compared by size and never as a C string.
  EXPECT_EQ((std::vector<unsigned char>{0, 1, 2, 255}),
            std::vector<unsigned char>(ads[0]->Image->__ptr,
                                       ads[0]->Image->__ptr + ads[0]->Image->__size));
  EXPECT_EQ(L"10", ads[0]->Priority);
  // InOrder is a pointer because the number may be missing; Priority, though it looks like a
  // number, is text.
  ASSERT_NE(nullptr, ads[0]->InOrder);
  EXPECT_EQ(3, *ads[0]->InOrder);
  ASSERT_NE(nullptr, ads[1]);
  EXPECT_EQ(L"AD-2", ads[1]->id);
  EXPECT_TRUE(ads[1]->IsArchived);
  // The second ad has no Image and a null InOrder. Both must come out as null pointers, so a
  // missing order cannot be taken for 0.
  EXPECT_EQ(nullptr, ads[1]->Image);
  EXPECT_EQ(nullptr, ads[1]->InOrder);
}

TEST_F(ReportAdProxyTest, AdLogWithEmptyTexts) {
  _KADS__AddLog request;
  request.AdId = L"AD-1";
  request.InstallationID = L"INST-0042";
  _KADS__AddLogResponse response;
  ASSERT_EQ(SOAP_OK, m_kads.AddLog(&request, response)) << KC::WebService::FaultText(&m_kads);
  EXPECT_EQ(Expected("KADS", "AddLog", {"AdId", "InstallationID", "Status", "AdditionalInfo"}),
            LastRequest());
  // Unset texts are sent as self-closed elements, so the peer gets all four values, two of them
  // empty, and the record below can be compared whole.
  EXPECT_NE(std::string::npos, Raw(1).find("<KADS:Status/><KADS:AdditionalInfo/>")) << Raw(1);
  EXPECT_EQ("0\n", Validate(1, "KADS"));
  EXPECT_EQ(
      "{\"op\": \"AddLog\", \"values\": {\"AdId\": \"AD-1\", \"InstallationID\": \"INST-0042\", "
      "\"Status\": \"\", \"AdditionalInfo\": \"\"}}",
      m_peer->Received().back());
}

TEST_F(ReportAdProxyTest, CannedAdReplies) {
  m_peer->Mode("raw 200");
  // Wraps the given content in a GetAds answer of the right namespace, so that each step below
  // varies only what stands inside it. The raw mode set above stays in force for all three
  // replies.
  auto reply = [&](const std::string& inner) {
    m_peer->Reply(SoapEnvelope("<GetAdsResponse xmlns=\"" + kRoot + "/ns/KADS\">" + inner +
                               "</GetAdsResponse>"));
  };
  _KADS__GetAds request;
  _KADS__GetAdsResponse response;

  // The difference between this reply and the next is what callers see as no result against no
  // ads: without GetAdsResult the pointer is null, while an empty GetAdsResult gives an object
  // with an empty list.
  reply("");
  ASSERT_EQ(SOAP_OK, m_kads.GetAds(&request, response));
  EXPECT_EQ(nullptr, response.GetAdsResult);

  reply("<GetAdsResult/>");
  ASSERT_EQ(SOAP_OK, m_kads.GetAds(&request, response));
  ASSERT_NE(nullptr, response.GetAdsResult);
  EXPECT_TRUE(response.GetAdsResult->cAd.empty());

  reply(
      "<GetAdsResult>"
      "<cAd><id>a</id><IsLive>1</IsLive><Image/><InOrder xsi:nil=\"true\"/>"
      "<Priority>10</Priority></cAd>"
      "<cAd xsi:nil=\"true\"/>"
      "<cAd><InOrder>3</InOrder><id>b</id><DateCreated>2011-05-01T10:00:00.250+02:00"
      "</DateCreated></cAd>"
      "</GetAdsResult>");
  ASSERT_EQ(SOAP_OK, m_kads.GetAds(&request, response)) << KC::WebService::FaultText(&m_kads);
  ASSERT_NE(nullptr, response.GetAdsResult);
  const auto& ads = response.GetAdsResult->cAd;
  // The nil ad in the middle keeps its place as a null entry, so the count is three and code
  // walking the list has to check every pointer.
  ASSERT_EQ(3u, ads.size());
  ASSERT_NE(nullptr, ads[0]);
  EXPECT_TRUE(ads[0]->IsLive);
  ASSERT_NE(nullptr, ads[0]->Image);
  // An empty Image element differs from a missing one: it gives an object of size 0, whereas the
  // third ad, without the element, has a null pointer.
  EXPECT_EQ(0, ads[0]->Image->__size);
  EXPECT_EQ(nullptr, ads[0]->InOrder);
  EXPECT_EQ(L"10", ads[0]->Priority);
  EXPECT_EQ(nullptr, ads[1]);
  ASSERT_NE(nullptr, ads[2]);
  // InOrder comes before id in this ad, and both are still read, so the reader does not depend on
  // the order of the elements.
  EXPECT_EQ(L"b", ads[2]->id);
  ASSERT_NE(nullptr, ads[2]->InOrder);
  EXPECT_EQ(3, *ads[2]->InOrder);
  // 10:00:00.250 at two hours ahead of UTC is 08:00:00 UTC: the offset is subtracted and the
  // quarter second dropped.
  EXPECT_EQ(1304236800, ads[2]->DateCreated);
  EXPECT_EQ(nullptr, ads[2]->Image);
}

// Failures of both services: each gives its code.
TEST_F(ReportAdProxyTest, FailuresGiveTheirCodes) {
  // `mode` tells the peer how to behave, `reply` matters only to the raw modes, and `code` is what
  // ResultCode() must give. An HTTP status comes through as its own number, here 503, next to
  // gSOAP's codes; "three" where a number belongs gives SOAP_TYPE.
  struct Case {
    std::string mode, reply;
    int code;
  } cases[] = {
      {"fault Client", "", SOAP_CLI_FAULT},
      {"fault Server", "", SOAP_SVR_FAULT},
      {"status 503", "", 503},
      {"raw 200",
       SoapEnvelope("<GetAdsResponse xmlns=\"" + kRoot +
                    "/ns/KADS\"><GetAdsResult><cAd><InOrder>three</InOrder></cAd>"
                    "</GetAdsResult></GetAdsResponse>"),
       SOAP_TYPE},
      {"raw 200",
       SoapEnvelope("<InformNetworkLogsResponse xmlns=\"" + kRoot +
                    "/ns/KSRS\"/>"),  // another operation's answer
       SOAP_TAG_MISMATCH},
      {"raw 200", "not xml at all", SOAP_EOF},
  };
  for (const Case& c : cases) {
    m_peer->Mode(c.mode);
    m_peer->Reply(c.reply);
    // Made anew for each case, so that nothing read from one reply can affect the next.
    _KADS__GetAds ads;
    _KADS__GetAdsResponse adsResponse;
    EXPECT_EQ(c.code, KC::WebService::ResultCode(&m_kads, m_kads.GetAds(&ads, adsResponse)))
        << c.mode << " " << c.reply;
    // The raw replies are written for GetAds, so only the fault and status cases, which do not
    // depend on the operation, are repeated with the other proxy.
    if (c.mode.rfind("raw", 0) == 0) continue;
    _KSRS__SubmitReport report;
    _KSRS__SubmitReportResponse reportResponse;
    EXPECT_EQ(c.code,
              KC::WebService::ResultCode(&m_ksrs, m_ksrs.SubmitReport(&report, reportResponse)))
        << c.mode;
  }

  // A service that never answers runs out of time (scaled clock).
  m_peer->Mode("hang");
  // gSOAP counts a positive recv_timeout in seconds. This step comes last because the peer is left
  // in its hanging mode; the next test gets a new fixture.
  m_ksrs.recv_timeout = 20;
  _KSRS__InformNetworkLogs request;
  _KSRS__InformNetworkLogsResponse response;
  EXPECT_EQ(SOAP_HTTP_ERROR, m_ksrs.InformNetworkLogs(&request, response));
}

}  // namespace
