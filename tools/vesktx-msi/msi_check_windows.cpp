// vesktx-msi.dll: the installer's check of STATION and CONFIG, run by the MSI package
// before anything is changed (on a repair CONFIG is not used and not checked). A refusal
// ends the installation with 1603 and its reason goes into the installer's log
// (msiexec /l*v), which a program run by the installer could not write to.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h:
#include <msi.h>
#include <msiquery.h>

#include <string>

#include "platform/win_text.h"
#include "supervise.h"

namespace {

std::wstring Property(MSIHANDLE install, const wchar_t* name) {
  DWORD size = 0;
  wchar_t empty[1] = {L'\0'};
  if (MsiGetPropertyW(install, name, empty, &size) != ERROR_MORE_DATA) return {};
  std::wstring value(size + 1, L'\0');
  size = static_cast<DWORD>(value.size());
  if (MsiGetPropertyW(install, name, value.data(), &size) != ERROR_SUCCESS) return {};
  value.resize(size);
  return value;
}

bool IsFile(const std::wstring& path) {
  const DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

void Log(MSIHANDLE install, INSTALLMESSAGE kind, const std::string& text) {
  PMSIHANDLE record = MsiCreateRecord(0);
  // The record's field 0 is a format: brackets in a path must not be read as properties.
  std::wstring escaped;
  for (const wchar_t c : platform::win::Widen(text)) {
    if (c == L'[') {
      escaped += L"[\\[]";
    } else if (c == L']') {
      escaped += L"[\\]]";
    } else {
      escaped += c;
    }
  }
  MsiRecordSetStringW(record, 0, escaped.c_str());
  MsiProcessMessage(install, kind, record);
}

}  // namespace

extern "C" __declspec(dllexport) UINT __stdcall CheckStationSettings(MSIHANDLE install) {
  const std::wstring station = Property(install, L"STATION");
  std::wstring config = Property(install, L"CONFIG");
  // A repair keeps the station's .ini: a prepared one is copied in on a first installation
  // only (an upgrade is one), never by a run that a standard user could start.
  if (!config.empty() && !Property(install, L"Installed").empty()) {
    Log(install, INSTALLMESSAGE_INFO,
        "vesktx: CONFIG is taken on a first installation only; the station's .ini is kept");
    config.clear();
  }
  const std::string station8 = platform::win::Narrow(station);
  const std::string config8 = platform::win::Narrow(config);
  const auto problem =
      vsvc::InstallerSettingsProblem(station8, config8, !config.empty() && IsFile(config));
  if (problem) {
    Log(install, INSTALLMESSAGE_ERROR, "vesktx: " + *problem + "; nothing was changed.");
    return ERROR_INSTALL_FAILURE;
  }
  Log(install, INSTALLMESSAGE_INFO,
      station.empty() ? "vesktx: no STATION: the programs only"
                      : "vesktx: station " + station8 +
                            (config.empty() ? ", no CONFIG: the template, manual start"
                                            : ", configuration " + config8));
  return ERROR_SUCCESS;
}
