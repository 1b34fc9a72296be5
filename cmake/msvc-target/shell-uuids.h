// MinGW-w64's shobjidl.h asks __uuidof for two shell interfaces it declares without their
// identifiers, which MSVC's headers attach; given here for builds for the MSVC target on
// MinGW-w64's headers.
struct __declspec(uuid("11a66efa-382e-451a-9234-1e0e12ef3085")) IShellLibrary;
struct __declspec(uuid("43826d1e-e718-42ee-bc55-a1e261c37bfe")) IShellItem;
