#pragma once
// The records of the system report that the connection objects add to: one
// row (a translation key and its value) and one titled section of rows.

#include <string>
#include <vector>

namespace Halvo {

struct SystemReportItem {
  std::wstring Label1;  // always a translation key
  std::wstring Label2;  // the value, or a key when TranslateLabel2
  bool TranslateLabel2 = false;
  bool DontShowInReport = false;  // shown on the page, left out of the sent report
};

struct SystemReportCategory {
  std::wstring title;
  std::vector<SystemReportItem> items;
};

}  // namespace Halvo
