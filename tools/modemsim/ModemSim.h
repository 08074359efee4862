#pragma once
// The modem simulator: simulated hardware for the modem code and its tests.
//
// A Modem opens a pseudo-terminal and answers AT commands on its master side,
// on a thread of its own, as a modem with echo on does (the generic dialect of
// 3GPP TS 27.007 and 27.005). The slave side is the "COM port": the Modem
// publishes it in the machine model (plat::model) as a COM port device node
// whose tty is the slave, with a Windows-style instance id, the description it
// was given and the friendly name "<description> (COMn)"; optionally a modem
// node and a virtual CD-ROM of the same group (one modem: plugged in and out
// together).
//
// Wire format:
//   - A command line starts with "AT" (any case) and ends with CR (or LF).
//     Lines that do not start with "AT" and empty lines are ignored.
//   - With echo on (ATE1, the default) the line is echoed as received, then
//     "\r\n".
//   - Every answer line goes out as "\r\n<line>\r\n"; the final result is one
//     of "OK", "ERROR", "+CME ERROR: <err>" (+CMEE: 0 plain ERROR, 1 numbers,
//     2 texts, the default here), "+CMS ERROR: <n>" (SMS commands).
//   - Several commands on one line ("AT+CGMI;+CGMM", "AT+CPMS?;+CSCA?") are
//     answered in order with one final result; the first failing command
//     ends the line with its error.
//   - AT+CMGW=<length> and AT+CMGS=<length> prompt with "\r\n> ", then read
//     the PDU up to Ctrl-Z (ESC cancels); the PDU is echoed when echo is on.
//
// Commands (the generic dialect; Options::dialect adds a family's own):
// AT, ATE0/1, ATZ, ATI, ATV1, ATQ0, AT&F; +CMEE, +CGMI/+GMI,
// +CGMM/+GMM, +CGSN/+GSN, +CGMR/+GMR, +GCAP, +CIMI, +CPIN, +CPINR, +CLCK
// ("SC"), +CRSM (READ BINARY of EF ICCID), +CSQ, +CREG, +CGREG, +COPS (read,
// test, =0, =1, =2, =3, =4), +CFUN, +CGATT, +CNMI, +CMGF (PDU mode only),
// +CPMS ("SM"), +CSCA, +CMGL, +CMGR, +CMGD, +CMGW, +CMSS, +CMGS, +CUSD,
// +CNUM, +CGDCONT. Anything else answers ERROR.
//
// The modem's driver: a dialect that names control codes (Dialect::controls,
// as the Sony Ericsson one does with its connection state) has them answered
// on the port's tty by the serial layer's simulated driver, from the
// modem's state, while it is plugged in. This works in the modem's own
// process only (tests that hold the Modem); a port driven from another
// process answers those codes "not supported".
//
// Every fault and every state change may be made from any thread while the
// answer thread runs. Waits (late answers, the network scan) run on the
// scaled clock (plat::clock). Destruction stops the thread, closes the
// pseudo-terminal and removes the device nodes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kc::modemsim {

struct Operator {
  std::string longName, shortName, numeric;
  int act = 2;   // access technology: 0 GSM, 2 UTRAN, 7 E-UTRAN
  int stat = 1;  // in a scan: 0 unknown, 1 available, 2 current, 3 forbidden
};

// stat: 0 REC UNREAD, 1 REC READ, 2 STO UNSENT, 3 STO SENT
struct StoredSms {
  int index;
  int stat;
  std::string pdu;  // hexadecimal, service-centre part first
};

struct PdpContext {
  int cid = 1;
  std::string type = "IP";
  std::string apn;
};

// What the Option dialect (OptionDialect) adds: the modem's own settings
// and its WAN call, which brings the link of the Option NDIS driver's
// device (plat::driver) up and down.
struct OptionState {
  int opsysMode = 3;  // _OPSYS <mode>: 0 2G only, 1 3G only, 2 2G preferred, 3 3G preferred, 5 any
  int opsysDomain = 2;                  // _OPSYS <domain>: 0 circuit, 1 packet, 2 both
  int octiReport = 1;                   // _OCTI <n>
  int octi = 3;                         // 2G technology: 0 none, 1 GSM, 2 GPRS, 3 EDGE
  int owcti = 4;                        // 3G technology: 0 none, 1 UMTS, 2 HSDPA, 3 HSUPA, 4 HSPA
  int osqi = 0;                         // _OSQI: 1 reports the signal ("_OSIGQ: <rssi>,0")
  int chap = 0;                         // _OCHAP
  std::string hardwareVersion = "2.0";  // _OHWV
  std::string address = "10.167.20.238", dns1 = "139.130.4.4", dns2 = "203.50.2.71";
  int call = 0;  // the WAN call of context 1: 0 down, 1 up
  // After a call starts: the _OHCIP? queries that still answer "_OHCIP: 1",
  // and the _OWANDATA? queries that still answer ERROR.
  int addressWaits = 0;
  int wanDataWaits = 0;
  std::string driverDevice = "GTNDIS0";  // whose link follows the call
};

// What a Sony Ericsson (Ericsson MBM) modem keeps beyond the generic state
// (SonyEricssonDialect): its data account (*EIAD, *EIAC, *EIAPSW, *EIAAUW),
// its network connection (*ENAP) with the driver's connection state, and
// the answers of *ERINFO and *EPIN.
struct SonyEricssonState {
  bool account = false;  // account 1 exists (*EIAC=1,...; *EIAD=0 deletes it)
  std::string accountName, apn, user, password;
  std::string authentication;  // the allowed methods as sent ("00111")
  // The connection as *ENAP? and the driver report it: 0 not connected,
  // 2 connecting, 1 connected.
  int enap = 0;
  // Connection-state requests to the driver that answer "connecting" after
  // AT*ENAP=1,<account> before it answers 1 (connected); -1: it never does.
  int connectPolls = 2;
  int pollsWhileConnecting = 0;
  int statePolls = 0;   // every connection-state request the driver answered
  uint32_t reason = 0;  // the second value of the driver's answer
  // *ERINFO: <mode>,<gsm>,<umts>: gsm 0 none, 1 GPRS, 2 EDGE; umts 0 none,
  // 1 UMTS, 2 HSDPA.
  int erinfoMode = 0, gsmService = 0, umtsService = 2;
  // *EPIN: <pin>, <puk>, <pin2>, <puk2> (the generic pinTries and pukTries
  // first), then these values when there are any.
  int pin2Tries = 3, puk2Tries = 10;
  std::vector<int> epinMore;
  int emwi = 1;                  // *EMWI: message-waiting indications
  std::string smsMemory = "SM";  // +CPMS: "ME" or "SM"
  int cgsms = 1;                 // +CGSMS: the SMS service (3: circuit switched preferred)
};

// What a Novatel modem keeps beyond the generic state ($NWRAT, $CNTI).
struct NovatelState {
  int ratMode = 0;                   // $NWRAT <mode>: 0 automatic, 1 GSM only, 2 WCDMA only
  int ratDomain = 2;                 // $NWRAT <domain>: 0 CS, 1 PS, 2 CS and PS
  int networkType = 3;               // $NWRAT's third value: the network in use (0 none)
  std::string technology = "HSDPA";  // $CNTI=0: the technology in use
};

// What the ZTE dialect (ZTEDialect) keeps.
struct ZTEState {
  int zsntMode = 0;    // +ZSNT <cm_mode>: 0 automatic, 1 GSM only, 2 WCDMA only, 6 LTE only
  int zsntNetSel = 0;  // <net_sel_mode>: 0 automatic
  int zsntOrder = 0;   // <pref_acq>: 0 automatic, 1 GSM first, 2 WCDMA first, 3 LTE first
  std::string zpasNetwork = "UMTS";  // +ZPAS: the radio technology, as the modem names it
  std::string zpasDomain = "CS_PS";  // and the service domain
  bool phoneMemory = true;           // an "ME" message storage exists
  std::vector<std::string> storages = {"SM", "SM", "SM"};  // +CPMS <mem1>,<mem2>,<mem3>
  int cgsms = 1;                                           // +CGSMS: 1 circuit switched
};

// What a Huawei modem keeps beyond the generic state (HuaweiDialect).
struct HuaweiState {
  // ^SYSCFG: network mode (2 automatic, 13 GSM only, 14 WCDMA only),
  // acquisition order (0 automatic, 1 GSM first, 2 WCDMA first), band,
  // roaming (0/1) and service domain (0-4).
  int mode = 2, acqOrder = 2;
  std::string band = "3FFFFFFF";
  int roam = 1, domain = 2;
  // ^SYSINFO: service status, service domain, roaming, system mode, SIM
  // state, lock state (-1: left empty) and system sub-mode (-1: the older
  // five-value answer without lock state and sub-mode).
  int srvStatus = 2, srvDomain = 3, roamStatus = 0, sysMode = 5, simState = 1;
  int lockState = -1, subMode = 4;
  std::string hardwareVersion = "CD6ATCPU";  // ^HWVER
  int curc = 1;                              // ^CURC: periodic unsolicited reports
  // ^CARDLOCK: 1 locked to another network (code needed), 2 not locked,
  // 3 locked for good; the tries left and the unlock code.
  int cardLock = 2, cardLockTries = 10;
  std::string cardLockCode = "12345678";
  int cgsms = 1;  // +CGSMS service for MO SMS
};

// The scriptable modem (generic 27.007/27.005 dialect).
struct State {
  std::string manufacturer = "Generic", model = "GM-3G", imei = "356938035643809",
              revision = "11.608.12.00.00";
  enum class Sim { kAbsent, kPin, kPuk, kReady, kBusy, kFailure } sim = Sim::kReady;
  std::string pin = "1234", puk = "12345678";
  int pinTries = 3, pukTries = 10;
  bool pinLock = false;
  std::string imsi = "262011234567890",
              iccid = "89014103211118510720";  // iccid as printed on the card
  int regStatus = 1;                           // +CREG/+CGREG <stat>
  std::string lac = "1A2B", cellId = "0001A2B3";
  Operator current{"Example Net", "ExNet", "26201", 2};
  int copsMode = 0;
  // The result of AT+COPS=? (and the networks AT+COPS=1 may select).
  std::vector<Operator> scan = {{"Example Net", "ExNet", "26201", 2, 2},
                                {"Other Mobile", "OtherM", "26202", 2, 1},
                                {"Closed Net", "Closed", "26203", 0, 3}};
  int rssi = 17, ber = 99;
  std::string smsc = "+491710760000";
  std::vector<StoredSms> sms;
  int smsCapacity = 30;               // indices 1..smsCapacity
  std::vector<std::string> sentPdus;  // PDUs "sent" by AT+CMSS / AT+CMGS, in order
  bool echo = true;

  // Settings and further state (beyond the shared minimum).
  int cmee = 2;            // +CMEE: 0 ERROR, 1 numeric, 2 verbose
  int cregMode = 0;        // +CREG=<n>: 1/2 report changes unsolicited
  int cgregMode = 0;       // +CGREG=<n>
  int gprsRegStatus = -1;  // +CGREG <stat>; -1: the same as regStatus
  int copsFormat = 0;      // +COPS=3,<format>: 0 long, 1 short, 2 numeric
  int cfun = 1;
  std::vector<int> cnmi = {2, 1, 0, 0, 0};  // +CNMI; <mt> 1: "+CMTI" for new messages
  int nextMessageReference = 0;             // the <mr> of the next +CMSS / +CMGS
  std::vector<std::string> ownNumbers = {"+4917012345678"};  // +CNUM
  std::vector<PdpContext> contexts = {{1, "IP", "internet"}};
  int cusdMode = 0;
  // +CUSD=1,"<code>": the network's reply (empty: none). It comes as the
  // unsolicited "+CUSD: 0,\"<reply>\",15" after OK, or before OK when
  // ussdReplyInAnswer is set.
  std::string ussdReply;
  bool ussdReplyInAnswer = false;
  uint64_t scanMs = 0;  // scaled ms that AT+COPS=? takes
  OptionState option;
  SonyEricssonState sonyEricsson;
  NovatelState novatel;
  ZTEState zte;
  HuaweiState huawei;
};

namespace Impl {
struct Dialect;
}

struct Options {
  std::wstring portName = L"COM7";
  // The port's description; " (COMn)" is appended as its friendly name.
  std::wstring description = L"Generic Mobile Connect - 3G PC UI Interface";
  bool publish = true;  // add the device nodes to the machine model (KC_MACHINE of the process)
  bool cdrom = false;   // also a virtual CD-ROM of the same modem group

  // Beyond the shared minimum.
  std::wstring usbId = L"VID_1E0E&PID_9001";  // the USB part of the instance ids
  std::wstring group;                         // empty: "modemsim-<portName>"
  std::wstring manufacturer = L"Generic";     // the nodes' "Mfg" and provider name
  // A modem node (modem interface class) of the same group behind another
  // port name; empty: none.
  std::wstring modemPortName;
  std::wstring modemDescription = L"Generic Mobile Connect - 3G Modem";
  // The modem node leads to the simulator's pseudo-terminal too (its port
  // name is another name of the same line): a modem whose data modem is its
  // command port, found as a modem device.
  bool modemOnPty = false;
  std::wstring cdromDescription = L"CD-ROM Drive";
  std::wstring cdromFriendlyName = L"Generic Mass Storage USB Device";
  State state;  // the state the modem starts with
  // The command table the modem answers from (tools/modemsim/Dialect.h: a
  // family's dialect over the generic one); null: the generic dialect.
  const Impl::Dialect* dialect = nullptr;
};

namespace Impl {
class Modem;
}

class Modem {
 public:
  // Opens a pty, publishes it, answers on its own thread. Throws
  // std::runtime_error when the pty cannot be made or the model refuses the
  // nodes (for example a present port of the same name).
  explicit Modem(const Options& options = Options());
  ~Modem();  // stops the thread, closes, removes the device nodes
  Modem(const Modem&) = delete;
  Modem& operator=(const Modem&) = delete;

  std::string TtyPath() const;             // the pty slave
  std::wstring PortName() const;           // "COM7"
  std::wstring PortInstanceId() const;     // instance id of the COM port node
  std::wstring PortInterfacePath() const;  // its COM port interface path (empty unpublished)
  std::wstring ModemInstanceId() const;    // empty without a modem node
  std::wstring CdromInstanceId() const;    // empty without a CD-ROM
  std::wstring Group() const;

  State GetState() const;
  // Changes the state under the modem's lock (`change` must not call the
  // Modem). A change of the registration (status, area, cell) sends
  // "+CREG: ..." / "+CGREG: ..." when reporting is on.
  void Update(const std::function<void(State&)>& change);

  void SendUnsolicited(const std::string& line);  // writes "\r\n" + line + "\r\n" now
  // A new message: stores the PDU (a SMS-DELIVER, service-centre part
  // first) at the lowest free index with the status given, and sends
  // "+CMTI: \"SM\",<index>" when +CNMI <mt> is 1. Answers the index, -1 when
  // the storage is full.
  int DeliverSms(const std::string& pdu, int stat = 0);
  // A SMS-DELIVER PDU (hexadecimal, upper case): GSM 7-bit when every
  // character of the UTF-8 text has a code in the default alphabet (or its
  // extension table), else UCS2. `sender` is digits with an optional "+",
  // or an alphanumeric name (sent as packed septets). `timestamp` is
  // "YYMMDDhhmmss", `zoneQuarters` the time zone in quarter hours. An empty
  // smsc gives the "00" service-centre part. Throws std::invalid_argument
  // for a text too long for one message or a bad argument.
  static std::string MakeDeliverPdu(const std::string& sender, const std::string& text,
                                    const std::string& timestamp = "240115103000",
                                    int zoneQuarters = 4,
                                    const std::string& smsc = "+491710760000");

  // Faults. A commandPrefix is compared with the start of the command line
  // as received, ignoring case ("AT+CSQ"; empty: any line); each one-shot
  // fault is used by the next matching line.
  // No answer: the line is neither echoed nor carried out.
  void DropNextAnswer(const std::string& commandPrefix);
  // Until changed: the modem is mute, as DropNextAnswer for every line
  // (unsolicited codes the test sends still go out).
  void SetSilent(bool silent);
  // The echo goes out at once, the command is carried out and answered
  // `scaledMs` later; lines received meanwhile wait their turn.
  void DelayNextAnswer(const std::string& commandPrefix, uint64_t scaledMs);
  // Writes the bytes now, as they are.
  void SendGarbage(const std::string& bytes);
  // Until changed: every write (echo, answers, unsolicited codes) goes out
  // in pieces of `bytesPerWrite` bytes, or with `random` in pieces of 1 to
  // bytesPerWrite bytes (1 to 16 when 0), with a short pause between
  // pieces. 0 and not random: whole.
  void SetSplit(size_t bytesPerWrite, bool random = false);
  void SetRandomSeed(uint32_t seed);
  // "\r\n<line>\r\n" goes out in the middle of the next matching answer:
  // after its first information line, or before the final result when it
  // has none.
  void InjectMidAnswer(const std::string& commandPrefix, const std::string& unsolicitedLine);
  // Only the first `bytes` bytes of the next matching line's echo and
  // answer go out (the command is carried out).
  void CutNextAnswer(const std::string& commandPrefix, size_t bytes);
  // The next matching line (with `every`: every one, until another
  // AnswerWith for the same prefix) is answered with `rawAnswer` in place of
  // the interpreter's answer, to play what a real modem sends: after the
  // echo the bytes go out as given, framing and final result included
  // ("\r\n+CSQ: 17,99\r\n\r\nOK\r\n"), and the command is not carried
  // out. The transcript gets "< " + each line of it.
  void AnswerWith(const std::string& commandPrefix, const std::string& rawAnswer,
                  bool every = false);

  // Another program holds the port: an exclusive flock() on the slave from
  // an open file of its own. Holding fails (PortHeld() stays false) while
  // somebody else has the lock.
  void HoldPort(bool held);
  bool PortHeld() const;
  // Device nodes leave the model (present = false), the pty master is
  // closed so that the slave hangs up, and the answer thread stops.
  void Unplug();
  // After Unplug: a new pty, the nodes present again behind its slave. The
  // modem starts afresh: settings as after ATZ, a half-typed line or PDU
  // forgotten, and a SIM with its PIN lock on asks for the PIN again.
  void Plug();
  bool Plugged() const;

  // "> " + each command line (and PDU) received, "< " + each line sent
  // (answers, finals, unsolicited codes, the prompt "> ", garbage as it was
  // sent). Holds the newest 10000 entries.
  std::vector<std::string> Transcript() const;
  void ClearTranscript();
  // Waits (scaled ms) until an entry starts with `prefix`; true when one
  // does.
  bool WaitForTranscript(const std::string& prefix, uint64_t scaledMs) const;

 private:
  std::shared_ptr<Impl::Modem> m_impl;
};

// Sets `options` up to play a modem family as a whole: its dialect, its
// maker and model, and the names Windows gives its ports (and data modem),
// as device detection knows them. Families: "generic", "huawei",
// "sonyericsson", "option", "novatel", "zte" (the connection-software
// family), "zte-ndis". Call it after the port name is set; false for an
// unknown family (options unchanged).
bool PlayFamily(const std::string& family, Options& options);
std::vector<std::string> FamilyNames();
// The number of a "COMn" port name (0 when it has none).
int PortNumber(const std::wstring& portName);

// Sets state from a text of "key = value" lines ('#' starts a comment):
//   manufacturer, model, imei, revision, imsi, iccid, pin, puk, smsc, lac,
//   cell: texts; sim: absent|pin|puk|ready|busy|failure; pin-tries,
//   puk-tries, reg, gprs-reg, rssi, ber, capacity, cmee, cops-mode: numbers;
//   pin-lock, echo: 0|1; operator: long,short,numeric[,act];
//   scan: long,short,numeric,act,stat (each line adds one; the first one
//   replaces the default list); sms: stat,pdu (each adds one at the next
//   index); number: an own number (each adds one; the first replaces the
//   default); apn: the APN of context 1; ussd: the +CUSD reply.
// False (with the line number and reason in `error`) on a bad line; the
// state then holds the lines before it.
bool ApplyStateText(const std::string& text, State& state, std::string* error = nullptr);

}  // namespace kc::modemsim
