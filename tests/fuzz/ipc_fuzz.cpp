// Fuzzes what a peer of the local IPC controls: the received frame, its
// enciphered payload and the invoke-XML inside.
//
// The first input byte picks the path:
//   0: the rest is a received frame (ParseMessage), its payload read as a call;
//   1: the rest is a plaintext that travels enciphered in a frame (so that
//      the call parser sees text a peer with the key could send);
//   2: the rest is Base64 cipher text to decipher and read as a call;
//   3: the rest is one bare value (CFlashCall::ParseValueXML);
//   4: the rest is a frame received in chunks (of a size the first byte
//      gives): the reader the client and the server use must answer what
//      ParseMessage answers on the text received so far.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "lib/IPC/CSocket.h"
#include "lib/IPC/IPCSocket.h"
#include "lib/Security/Blowfish.h"
#include "lib/String/String.h"
#include "lib/XML/Flash.h"
#include "platform/config/FamilyKey.h"
#include "platform/core/Machine.h"

namespace {

// A key for the fuzzer's own machine folder.
constexpr const char* kKey = "fuzz:key-of-the-ipc-fuzzer/51-printable-characters!";

const KC::Security::Blowfish* g_cipher = nullptr;

void ReadCall(const std::string& utf8) {
  KC::CFlashCall call;
  call.LoadXMLFromString(KC::String::StringToWString(KC::String::kUtf8CodePage, utf8));
  (void)call.GetXML();
  for (size_t i = 0; i < call.GetArgumentCount(); ++i) (void)call.GetArgument(i).GetXML();
}

void ReadInChunks(const std::string& text, size_t chunk) {
  using KC::IPC::Socket::Impl::FrameReader;
  FrameReader reader;
  std::string header, payload;
  for (size_t at = 0; at < text.size(); at += chunk) {
    const size_t size = std::min(chunk, text.size() - at);
    const FrameReader::Status status = reader.Append(text.data() + at, size);
    const bool parsed = KC::IPC::Socket::ParseMessage(text.substr(0, at + size), header, payload);
    if ((status == FrameReader::Status::kWhole) != parsed) std::abort();
    if (status == FrameReader::Status::kMalformed) {
      // No later byte makes a frame of it.
      if (KC::IPC::Socket::ParseMessage(text, header, payload)) std::abort();
      return;
    }
    if (parsed) {
      std::string readerHeader, readerPayload;
      bool decipherFailed = false;
      reader.Split(readerHeader, readerPayload, decipherFailed);
      if (readerHeader != header || readerPayload != payload) std::abort();
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string folder = (std::filesystem::temp_directory_path() / "kc-fuzz-ipc-XXXXXX").string();
  if (!::mkdtemp(folder.data())) std::abort();
  plat::test::UseMachineFolder(folder);
  if (!plat::test::WriteFamilyKey(kKey)) std::abort();
  g_cipher = new KC::Security::Blowfish(KC::Security::Blowfish::FromKeyBytes(kKey));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string header, payload;
  switch (data[0] % 5) {
    case 0:
      if (KC::IPC::Socket::ParseMessage(rest, header, payload)) {
        if (header.size() != 8) std::abort();
        ReadCall(payload);
      } else if (!header.empty() || !payload.empty()) {
        std::abort();
      }
      break;
    case 1: {
      const std::string frame = "=KIPC00000001__" + g_cipher->EncryptToBase64(rest) + "__KIPC=";
      if (!KC::IPC::Socket::ParseMessage(frame, header, payload)) std::abort();
      // The payload comes back with the zero fill of its last block.
      if (payload.compare(0, rest.size(), rest) != 0) std::abort();
      ReadCall(payload);
      break;
    }
    case 2:
      ReadCall(g_cipher->DecryptFromBase64(rest));
      break;
    case 3: {
      KC::CFlashValue value;
      KC::CFlashCall::ParseValueXML(KC::String::StringToWString(KC::String::kUtf8CodePage, rest),
                                    value);
      (void)value.GetXML();
      break;
    }
    case 4:
      ReadInChunks(rest, 1 + data[0] / 5 % 16);
      break;
  }
  return 0;
}
