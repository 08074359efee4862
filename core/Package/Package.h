#pragma once
// The user interface's package: the pages, scripts, style sheets, images and
// default settings that ship beside the core. Four places may hold a file,
// fixed when the core starts:
//
//   the UI folder          <executable folder>/ui            (always named)
//   the brand UI folder    <executable folder>/ui_<brand>    (when a folder)
//   the zip package        <executable folder>/resources.dat (when it exists)
//   the brand zip package  <executable folder>/resources_<brand>.dat
//
// Texts are looked up in the order brand zip package, zip package, brand UI
// folder, UI folder; pages in the same order. Names compare without regard to
// case (the platform's fold) and with "\" and "/" alike, in the packages and
// in the folders alike. A name that climbs out of its folder (an empty, "."
// or ".." step, an absolute name, a symbolic link that leads outside) is
// found nowhere.
//
// Every lookup opens the package anew and shares nothing but the fixed
// paths, so the browser's I/O threads may serve several requests at once.
// Nothing throws; a package that cannot be read is logged and the next place
// is tried.

#include <string>

namespace plat::browser {
struct Response;
}

namespace Halvo {

// Appends the bytes of the zip package's entry `entryName` to `out` and
// answers true when the package holds it. The entry's name compares without
// regard to case, with "\" and "/" alike; the first match is read. A package
// that does not open answers false. An entry whose bytes cannot be read
// (a damaged package) is logged and answers false with `out` as it was: the
// read ends at the first error and is never retried.
bool ReadZipEntry(const std::wstring& packagePath, const std::wstring& entryName, std::string& out);

// The four places, each empty when absent (the UI folder is always named).
struct PackageLocations {
  std::wstring uiFolder;
  std::wstring brandUiFolder;
  std::wstring zipPackage;
  std::wstring brandZipPackage;

  // The places beside the executable's folder for the brand (empty: none).
  static PackageLocations Find(const std::wstring& executableFolder, const std::wstring& brand);
};

class UiPackage {
 public:
  explicit UiPackage(PackageLocations locations) : m_locations(std::move(locations)) {}

  const PackageLocations& Locations() const { return m_locations; }

  // A text file of the package (UTF-8; a byte-order mark is dropped): true
  // when found. An entry of a zip package counts even when empty; a file of a
  // folder only when its text is not.
  bool ReadText(const std::wstring& name, std::wstring& text) const;

  // The package path that a page URL of the browser's internal origin asks
  // for: the URL in lower case without the origin, its query and its
  // fragment (escapes such as "%20" are kept). Empty for a URL of another
  // origin.
  static std::wstring PathOfUrl(const std::wstring& url);

  // Serves the package file at `path` (as PathOfUrl gives it) into the
  // response: its bytes with status 200 and the content type of its
  // extension (the "Content Type" of HKEY_CLASSES_ROOT\.<ext>, else
  // "application/octet-stream"), or status 404 with a short text when no
  // place has it or the path is refused. Answers whether it was found.
  bool Serve(const std::wstring& path, plat::browser::Response& response) const;

  // The content type registered for the path's extension.
  static std::wstring ContentType(const std::wstring& path);

 private:
  // The bytes of `name` from the first place that has it, in the lookup
  // order. For a text (`page` false) an empty folder file counts as missing;
  // for a page the UI folder is looked up with the path's escapes decoded.
  bool Read(const std::wstring& name, std::string& bytes, bool page) const;

  PackageLocations m_locations;
};

// The file below `folder` that `name` names ("/" or "\" between steps),
// resolved step by step without regard to case (an exact match first); empty
// when there is none, when a step is empty, "." or "..", or when the file's
// real path is not inside the folder's. Only regular files are found.
std::wstring ResolveInFolder(const std::wstring& folder, const std::wstring& name);

}  // namespace Halvo
