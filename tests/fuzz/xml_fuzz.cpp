// Fuzzes the XML document wrapper (lib/XML/Document.h) with documents from
// outside: the translation tables and profiles it reads.
//
// The first input byte picks the path:
//   0: the rest is a text (UTF-8) handed to LoadXMLFromString;
//   1: the rest is a file's bytes (any byte-order mark or declared
//      encoding) read by LoadXMLDocument2.
// A document that loads is walked whole: names, attributes and texts.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "lib/XML/Document.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

std::string g_file;

void Walk(const KC::XML::Node& root) {
  std::vector<std::pair<KC::XML::Node, int>> pending = {{root, 0}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    const std::wstring name = node.GetName();
    (void)node.GetText();
    if (node.IsElement()) {
      (void)node.GetAttributeValue(L"id");
      (void)node.GetAttributeValue(name);
      KC::XML::Node child;
      (void)node.GetChildNode(name, child);
    }
    std::vector<KC::XML::Node> children;
    if (depth < 64 && node.GetChildNodes(children))
      for (const KC::XML::Node& child : children) pending.push_back({child, depth + 1});
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_file = kc::fuzz::UseFreshMachineFolder("xml") + "/document.xml";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  const std::string rest = kc::fuzz::Bytes(data + 1, size - 1);
  KC::XML::DocumentBase document;
  bool loaded = false;
  if (data[0] % 2 == 0) {
    loaded = document.LoadXMLFromString(kc::fuzz::Text(rest));
  } else {
    std::ofstream(g_file, std::ios::binary | std::ios::trunc) << rest;
    loaded = document.LoadXMLDocument2(plat::cp::Wide(g_file));
  }
  if (loaded) Walk(document.GetDocumentNode());
  return 0;
}
