// The WMI queries of the Windows build, through COM: a locator connects to ROOT\CIMV2, the query
// runs as WQL and every row's properties are read into raw rows (wmi_rows.h) that then fill the
// typed rows. Each query joins the multithreaded apartment for its own duration, so any thread of
// the agent may ask.
#include "os/wmi.h"

#include <wbemidl.h>
#include <windows.h>

#include "base/printf_format.h"
#include "os/windows/windows_os.h"
#include "os/windows/wmi_rows.h"

namespace wdl::os {
namespace windows {
namespace {

// Owns one COM reference. A pointer received through out() already carries its reference, so
// nothing is added here and the destructor releases it once. Call out() only on an empty object: a
// pointer already held would be overwritten without a Release.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() {
    if (p_ != nullptr) p_->Release();
  }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  T** out() { return &p_; }

 private:
  T* p_ = nullptr;
};

// Owns a string in the form COM expects for BSTR arguments; a plain wchar_t pointer lacks the
// length prefix.
class Bstr {
 public:
  explicit Bstr(const std::wstring& s) : b_(::SysAllocStringLen(s.data(), s.size())) {}
  ~Bstr() { ::SysFreeString(b_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return b_; }

 private:
  BSTR b_;
};

// Joins the multithreaded apartment while it lives (a thread already in a single-threaded one
// stays there; COM works from it too).
class ComApartment {
 public:
  ComApartment() : hr_(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  // S_FALSE, for a thread that had already joined, counts as success and needs its CoUninitialize
  // too. RPC_E_CHANGED_MODE joined nothing, so it must not be balanced, although result() reports
  // it as usable.
  ~ComApartment() {
    if (SUCCEEDED(hr_)) ::CoUninitialize();
  }
  HRESULT result() const { return hr_ == RPC_E_CHANGED_MODE ? S_OK : hr_; }

 private:
  HRESULT hr_;
};

std::string hresultText(HRESULT hr) {
  switch (static_cast<uint32_t>(hr)) {
    case WBEM_E_INVALID_CLASS:
      return "invalid class (0x80041010)";
    case WBEM_E_INVALID_QUERY:
      return "invalid query (0x80041017)";
    case WBEM_E_NOT_FOUND:
      return "not found (0x80041002)";
    case WBEM_E_ACCESS_DENIED:
      return "access denied (0x80041003)";
    default:
      return printf_format::sprintf("0x%08x", static_cast<uint32_t>(hr));
  }
}

// Reads integers through the unsigned member of the same width, which avoids sign extension: a
// uint32 of 3000000000 arrives as -1294967296, and ulVal gives 3000000000 again. Text stays text
// even when it holds digits; RowReader::number() parses it later.
WmiValue fromVariant(const VARIANT& v) {
  switch (v.vt) {
    case VT_BSTR:
      return narrow(std::wstring_view(v.bstrVal, ::SysStringLen(v.bstrVal)));
    case VT_I1:
    case VT_UI1:
      return uint64_t{v.bVal};
    case VT_I2:
    case VT_UI2:
      return uint64_t{v.uiVal};
    case VT_I4:  // WMI's uint32 arrives as a signed 32-bit value
    case VT_UI4:
      return uint64_t{v.ulVal};
    case VT_I8:
    case VT_UI8:
      return uint64_t{v.ullVal};
    case VT_BOOL:
      return uint64_t{v.boolVal != VARIANT_FALSE ? 1u : 0u};
    default:  // null, and kinds none of the rows read
      return std::monostate{};
  }
}

Result<WmiRow> readRow(IWbemClassObject* object) {
  WmiRow row;
  HRESULT hr = object->BeginEnumeration(WBEM_FLAG_NONSYSTEM_ONLY);
  if (FAILED(hr)) return Error::New("BeginEnumeration: " + hresultText(hr));
  for (;;) {
    BSTR name = nullptr;
    VARIANT value;
    ::VariantInit(&value);
    hr = object->Next(0, &name, &value, nullptr, nullptr);
    if (hr == WBEM_S_NO_MORE_DATA) break;
    if (FAILED(hr)) {
      (void)object->EndEnumeration();  // the query's own failure is the one reported
      return Error::New("Next property: " + hresultText(hr));
    }
    row[narrow(std::wstring_view(name, ::SysStringLen(name)))] = fromVariant(value);
    ::SysFreeString(name);
    ::VariantClear(&value);
  }
  (void)object->EndEnumeration();  // every row is read: nothing is left to lose
  return row;
}

Error execQuery(const std::string& wql, std::vector<WmiRow>& rows) {
  auto failed = [&](const char* step, HRESULT hr) {
    return Error::New(printf_format::sprintf("wmi: %s: %s: %s", wql, step, hresultText(hr)));
  };
  ComApartment apartment;
  if (FAILED(apartment.result())) return failed("CoInitializeEx", apartment.result());
  ComPtr<IWbemLocator> locator;
  HRESULT hr = ::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IWbemLocator, reinterpret_cast<void**>(locator.out()));
  if (FAILED(hr)) return failed("CoCreateInstance(WbemLocator)", hr);
  ComPtr<IWbemServices> services;
  Bstr ns(L"ROOT\\CIMV2");
  hr = locator->ConnectServer(ns.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                              services.out());
  if (FAILED(hr)) return failed("ConnectServer", hr);
  hr = ::CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                           RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                           EOAC_NONE);
  if (FAILED(hr)) return failed("CoSetProxyBlanket", hr);
  ComPtr<IEnumWbemClassObject> results;
  Bstr language(L"WQL");
  Bstr query(widen(wql));
  hr = services->ExecQuery(language.get(), query.get(),
                           WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                           results.out());
  if (FAILED(hr)) return failed("ExecQuery", hr);
  std::vector<WmiRow> all;
  for (;;) {
    ComPtr<IWbemClassObject> object;
    ULONG returned = 0;
    hr = results->Next(static_cast<LONG>(WBEM_INFINITE), 1, object.out(), &returned);
    if (FAILED(hr)) return failed("Next", hr);
    if (returned == 0) break;
    Result<WmiRow> row = readRow(object.get());
    if (!row.ok()) return Error::New("wmi: " + wql + ": " + row.error().message());
    all.push_back(std::move(*row));
  }
  rows = std::move(all);
  return Error();
}

template <class Row>
Error queryRows(const std::string& wql, std::vector<Row>& rows) {
  std::vector<WmiRow> raw;
  if (Error err = execQuery(wql, raw)) return err;
  return decodeWmiRows(raw, rows);
}

// Keeps no state: each query connects anew. The overload picks the row type, and wql is not
// compared with it; a property missing from the result leaves its member as the new row had it.
class ComWmi : public Wmi {
 public:
  Error query(const std::string& wql,
              std::vector<Win32_PerfRawData_PerfOS_Processor>& rows) override {
    return queryRows(wql, rows);
  }
  Error query(const std::string& wql, std::vector<Win32_OperatingSystem>& rows) override {
    return queryRows(wql, rows);
  }
  Error query(const std::string& wql, std::vector<Win32_LogicalDisk>& rows) override {
    return queryRows(wql, rows);
  }
  Error query(const std::string& wql,
              std::vector<Win32_PerfRawData_Tcpip_NetworkInterface>& rows) override {
    return queryRows(wql, rows);
  }
};

}  // namespace
}  // namespace windows

Wmi& defaultWmi() {
  static windows::ComWmi* wmi = new windows::ComWmi();  // never destroyed: used until exit
  return *wmi;
}

}  // namespace wdl::os
