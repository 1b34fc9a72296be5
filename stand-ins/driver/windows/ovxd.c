/* ovx.sys: the driver stand-in as a Windows kernel-mode (WDM) driver. It creates \Device\OVXD
 * with the name \\.\OVXD, takes the seventeen commands (METHOD_NEITHER) with the same checks,
 * refusal settings, committed lists and answers as the emulated machine's driver stand-in, and
 * answers the private state query (OVXD_QUERY_STATE) with what it holds and what it was sent.
 *
 * Each request's input is captured first, at PASSIVE_LEVEL and without the lock, into the
 * driver's own memory (never more than 4096 bytes, every read bounded by the input's length):
 * a user-mode caller's buffer is probed (it must lie in user space) and copied under structured
 * exception handling, so that a bad pointer fails the request instead of the machine. Only the
 * captured copy is checked and kept; the state is then changed under a spin lock that guards
 * nothing but non-paged memory. A list holds at most OVXD_MAX_PENDING_REQUESTS requests between
 * commits. The device opens for SYSTEM and Administrators only. Only kernel functions that both
 * Windows' ntoskrnl.exe exports and Wine implements are called (no IoCreateDeviceSecure, which
 * Windows keeps in a static library; no IoGetRequestorProcessId, no KUSER_SHARED_DATA reads).
 *
 * Built with clang for the MSVC target (cmake/kernel-driver.cmake): MinGW's C has no __try. */
#include <ntddk.h>

#include "ovxd_rules.h"

#define OVXD_TAG 0x4F565844u /* "DXVO" as a pool dump shows it: OVXD */

/* Not declared by the DDK headers; exported by ntoskrnl. */
NTSYSAPI NTSTATUS NTAPI ZwQuerySystemInformation(ULONG information_class, PVOID information, ULONG length,
                                                 PULONG returned);
#define OVXD_SYSTEM_TIME_OF_DAY_INFORMATION 3
/* Exported by ntoskrnl, declared only in ntifs.h or not at all. */
NTKERNELAPI NTSTATUS NTAPI ObOpenObjectByPointer(PVOID object, ULONG attributes, PACCESS_STATE access_state,
                                                ACCESS_MASK access, POBJECT_TYPE type, KPROCESSOR_MODE mode,
                                                PHANDLE handle);
NTSYSAPI NTSTATUS NTAPI ZwQuerySecurityObject(HANDLE handle, SECURITY_INFORMATION information,
                                              PSECURITY_DESCRIPTOR descriptor, ULONG length, PULONG needed);
NTSYSAPI NTSTATUS NTAPI ZwSetSecurityObject(HANDLE handle, SECURITY_INFORMATION information,
                                            PSECURITY_DESCRIPTOR descriptor);
NTSYSAPI NTSTATUS NTAPI RtlCreateAcl(PACL acl, ULONG length, ULONG revision);
NTSYSAPI NTSTATUS NTAPI RtlAddAccessAllowedAce(PACL acl, ULONG revision, ACCESS_MASK mask, PSID sid);
NTSYSAPI NTSTATUS NTAPI RtlSetOwnerSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, PSID owner,
                                                      BOOLEAN defaulted);

DRIVER_INITIALIZE DriverEntry;

struct batch {
  struct batch* next;
  uint32_t size;
  uint8_t bytes[];
};

struct list {
  struct batch* pending; /* batches since the last commit, in order (kept reversed) */
  struct batch* committed; /* the protected set, in order */
  uint32_t pending_count;
  uint32_t committed_count;
  uint64_t committed_at; /* 0 before the first commit */
};

struct entry {
  uint64_t time;
  uint32_t code, answer, length, reason, offset, quoted;
  uint8_t bytes[];
};

/* In the query's order: directories, files, registry. */
enum { LIST_DIRECTORIES, LIST_FILES, LIST_REGISTRY, LIST_COUNT };

static struct {
  PDEVICE_OBJECT device;
  KSPIN_LOCK lock;
  struct list lists[LIST_COUNT];
  struct entry* journal[OVXD_JOURNAL_CAPACITY]; /* a ring; `first` is the oldest */
  uint32_t first, held;
  uint32_t generation, received, dropped;
  struct ovxd_refusal refusals[OVXD_MAX_REFUSALS];
  uint32_t refusal_count;
} state;

static const WCHAR device_name[] = L"\\Device\\" OVXD_SHORT_NAME;
static const WCHAR link_name[] = L"\\DosDevices\\" OVXD_SHORT_NAME;

static void* allocate(size_t size) { return ExAllocatePoolWithTag(NonPagedPoolNx, size, OVXD_TAG); }
static void release(void* memory) {
  if (memory != NULL) ExFreePoolWithTag(memory, OVXD_TAG);
}

static void free_batches(struct batch* batch) {
  while (batch != NULL) {
    struct batch* next = batch->next;
    release(batch);
    batch = next;
  }
}

static struct batch* reverse(struct batch* batch) {
  struct batch* reversed = NULL;
  while (batch != NULL) {
    struct batch* next = batch->next;
    batch->next = reversed;
    reversed = batch;
    batch = next;
  }
  return reversed;
}

/* 100 ns since 1601 UTC, through the exported query (the header's KeQuerySystemTime reads the
 * kernel's shared page, which Wine does not map). */
static uint64_t now(void) {
  struct {
    LARGE_INTEGER boot_time, current_time, time_zone_bias;
    ULONG time_zone_id, reserved;
    ULONGLONG boot_time_bias, sleep_time_bias;
  } time_of_day;
  ULONG returned = 0;
  RtlZeroMemory(&time_of_day, sizeof time_of_day);
  if (!NT_SUCCESS(ZwQuerySystemInformation(OVXD_SYSTEM_TIME_OF_DAY_INFORMATION, &time_of_day,
                                           sizeof time_of_day, &returned))) {
    return 1; /* still "committed", if at an unknown time */
  }
  return (uint64_t)time_of_day.current_time.QuadPart;
}

/* The kernel's status for a Win32 code: the driver's own answers with their own statuses, a
 * refusal setting's code in the Win32 facility, which the I/O manager turns back into it. */
static NTSTATUS status_of(uint32_t error) {
  switch (error) {
    case OVXD_ERROR_SUCCESS:
      return STATUS_SUCCESS;
    case OVXD_ERROR_INVALID_FUNCTION:
      return STATUS_INVALID_DEVICE_REQUEST;
    case OVXD_ERROR_INVALID_PARAMETER:
      return STATUS_INVALID_PARAMETER;
    default:
      return (NTSTATUS)(0xC0070000u | (error & 0xFFFFu));
  }
}

static NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

static int list_of_harden(uint32_t code) {
  switch (code) {
    case OVXD_HARDEN_DIRECTORY:
      return LIST_DIRECTORIES;
    case OVXD_HARDEN_FILES:
      return LIST_FILES;
    case OVXD_HARDEN_REGISTRY:
      return LIST_REGISTRY;
    default:
      return -1;
  }
}

static int list_of_commit(uint32_t code) {
  switch (code) {
    case OVXD_COMMIT_DIRECTORY_LIST:
      return LIST_DIRECTORIES;
    case OVXD_COMMIT_FILES_LIST:
      return LIST_FILES;
    case OVXD_COMMIT_REGISTRY_LIST:
      return LIST_REGISTRY;
    default:
      return -1;
  }
}

/* Copies the first `quoted` bytes of the caller's input. A user-mode caller's buffer must lie in
 * user space (ProbeForRead raises otherwise: a kernel address is never read for it), and a page
 * that is not there raises while copying; either ends the copy with the exception's status. */
static NTSTATUS capture(const uint8_t* input, uint32_t quoted, KPROCESSOR_MODE requestor, uint8_t* into) {
  __try {
    if (requestor == UserMode) ProbeForRead((PVOID)input, quoted, 1);
    RtlCopyMemory(into, input, quoted);
  } __except (EXCEPTION_EXECUTE_HANDLER) {
    return GetExceptionCode();
  }
  return STATUS_SUCCESS;
}

/* One of the seventeen commands (or any other code): capture, check, then apply under the lock. */
static NTSTATUS command(PIO_STACK_LOCATION stack, PIRP irp) {
  const uint32_t code = stack->Parameters.DeviceIoControl.IoControlCode;
  const uint32_t length = stack->Parameters.DeviceIoControl.InputBufferLength;
  const uint8_t* input = (const uint8_t*)stack->Parameters.DeviceIoControl.Type3InputBuffer;
  const uint32_t quoted = input == NULL ? 0 : (length < OVXD_JOURNAL_QUOTE_LIMIT ? length : OVXD_JOURNAL_QUOTE_LIMIT);
  const int harden = list_of_harden(code);
  const int commit = list_of_commit(code);
  struct entry* entry;
  struct batch* batch = NULL;
  struct batch* replaced = NULL;
  struct entry* dropped = NULL;
  uint32_t answer = OVXD_ERROR_SUCCESS, reason = OVXD_REASON_NONE, fault_offset = 0, records = 0;
  int passes = 0;
  KIRQL irql;

  entry = (struct entry*)allocate(sizeof(struct entry) + quoted);
  if (entry == NULL) return complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  if (quoted > 0) {
    /* A buffer the caller cannot read is the caller's fault: nothing of it is kept. */
    const NTSTATUS captured = capture(input, quoted, irp->RequestorMode, entry->bytes);
    if (!NT_SUCCESS(captured)) {
      release(entry);
      return complete(irp, captured, 0);
    }
  }
  entry->time = now();
  entry->code = code;
  entry->length = length;
  entry->quoted = quoted;

  if (harden >= 0) {
    /* A request over 4096 bytes fails on its length, before any byte is read. */
    if (length <= OVXD_MAX_REQUEST_LENGTH && input != NULL) {
      passes = harden == LIST_REGISTRY ? ovxd_check_registry_request(entry->bytes, length, &records, &fault_offset)
                                       : ovxd_check_file_request(entry->bytes, length, &records, &fault_offset);
    }
    if (passes) {
      batch = (struct batch*)allocate(sizeof(struct batch) + length);
      if (batch != NULL) {
        batch->next = NULL;
        batch->size = length;
        RtlCopyMemory(batch->bytes, entry->bytes, length);
      }
    }
  }

  KeAcquireSpinLock(&state.lock, &irql);
  ++state.generation;
  ++state.received;
  if (!ovxd_is_command(code)) {
    answer = OVXD_ERROR_INVALID_FUNCTION;
    reason = OVXD_REASON_UNKNOWN_CODE;
  } else if ((answer = ovxd_take_refusal(state.refusals, state.refusal_count, code)) != 0) {
    reason = OVXD_REASON_REFUSED;
  } else if (harden >= 0) {
    if (!passes) {
      answer = OVXD_ERROR_INVALID_PARAMETER;
      reason = OVXD_REASON_LAYOUT;
    } else if (batch == NULL) {
      answer = OVXD_ERROR_NOT_ENOUGH_MEMORY;
      reason = OVXD_REASON_NO_MEMORY;
    } else if (state.lists[harden].pending_count >= OVXD_MAX_PENDING_REQUESTS) {
      answer = OVXD_ERROR_NOT_ENOUGH_MEMORY;
      reason = OVXD_REASON_TOO_MANY_PENDING;
    } else {
      struct list* list = &state.lists[harden];
      batch->next = list->pending;
      list->pending = batch;
      ++list->pending_count;
      batch = NULL;
    }
  } else if (commit >= 0) {
    if (length != 0) {
      answer = OVXD_ERROR_INVALID_PARAMETER;
      reason = OVXD_REASON_COMMIT_INPUT;
    } else {
      struct list* list = &state.lists[commit];
      replaced = list->committed;
      list->committed = reverse(list->pending);
      list->committed_count = list->pending_count;
      list->pending = NULL;
      list->pending_count = 0;
      list->committed_at = entry->time;
    }
  }
  /* The driver's other commands serve other agent components; they succeed and do nothing. */
  entry->answer = answer;
  entry->reason = reason;
  entry->offset = reason == OVXD_REASON_LAYOUT ? fault_offset : 0;
  if (state.held == OVXD_JOURNAL_CAPACITY) {
    dropped = state.journal[state.first];
    state.journal[state.first] = entry;
    state.first = (state.first + 1) % OVXD_JOURNAL_CAPACITY;
    ++state.dropped;
  } else {
    state.journal[(state.first + state.held) % OVXD_JOURNAL_CAPACITY] = entry;
    ++state.held;
  }
  KeReleaseSpinLock(&state.lock, irql);

  release(batch);
  release(dropped);
  free_batches(replaced);
  /* No command returns output bytes. */
  return complete(irp, status_of(answer), 0);
}

/* Writes the answer's bytes that fall into [skip, skip + room) into `out`. */
struct writer {
  uint8_t* out;
  uint64_t at, skip, room;
};

static void put(struct writer* w, const void* bytes, uint64_t size) {
  const uint8_t* from = (const uint8_t*)bytes;
  uint64_t begin = w->at, end = w->at + size;
  w->at = end;
  if (end <= w->skip || begin >= w->skip + w->room) return;
  if (begin < w->skip) {
    from += w->skip - begin;
    begin = w->skip;
  }
  if (end > w->skip + w->room) end = w->skip + w->room;
  RtlCopyMemory(w->out + (begin - w->skip), from, (SIZE_T)(end - begin));
}

static void put32(struct writer* w, uint32_t value) {
  uint8_t bytes[4] = {(uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16), (uint8_t)(value >> 24)};
  put(w, bytes, 4);
}

static void put64(struct writer* w, uint64_t value) {
  put32(w, (uint32_t)value);
  put32(w, (uint32_t)(value >> 32));
}

/* The body of the answer (after its header); with room 0 it only counts. */
static void write_body(struct writer* w) {
  uint32_t i;
  for (i = 0; i < LIST_COUNT; ++i) {
    const struct list* list = &state.lists[i];
    const struct batch* batch;
    put64(w, list->committed_at);
    put32(w, list->committed_count);
    for (batch = list->committed; batch != NULL; batch = batch->next) put(w, batch->bytes, batch->size);
  }
  put32(w, state.held);
  for (i = 0; i < state.held; ++i) {
    const struct entry* entry = state.journal[(state.first + i) % OVXD_JOURNAL_CAPACITY];
    put64(w, entry->time);
    put32(w, entry->code);
    put32(w, entry->answer);
    put32(w, entry->length);
    put32(w, entry->reason);
    put32(w, entry->offset);
    put32(w, entry->quoted);
    put(w, entry->bytes, entry->quoted);
  }
}

/* OVXD_QUERY_STATE (METHOD_BUFFERED): the header, then the body from the asked offset on. */
static NTSTATUS query(PIO_STACK_LOCATION stack, PIRP irp) {
  const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
  uint8_t* buffer = (uint8_t*)irp->AssociatedIrp.SystemBuffer;
  struct writer counter = {NULL, 0, 0, 0};
  struct writer writer;
  struct writer header;
  uint32_t offset;
  uint64_t body;
  KIRQL irql;
  if (buffer == NULL || in < 4) return complete(irp, STATUS_INVALID_PARAMETER, 0);
  if (out < OVXD_QUERY_HEADER_LENGTH) return complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
  offset = (uint32_t)buffer[0] | ((uint32_t)buffer[1] << 8) | ((uint32_t)buffer[2] << 16) |
           ((uint32_t)buffer[3] << 24);

  KeAcquireSpinLock(&state.lock, &irql);
  write_body(&counter);
  body = counter.at;
  header.out = buffer;
  header.at = 0;
  header.skip = 0;
  header.room = OVXD_QUERY_HEADER_LENGTH;
  put32(&header, OVXD_QUERY_MAGIC);
  put32(&header, OVXD_QUERY_VERSION);
  put32(&header, body > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)body);
  put32(&header, state.generation);
  put32(&header, state.received);
  put32(&header, state.dropped);
  writer.out = buffer + OVXD_QUERY_HEADER_LENGTH;
  writer.at = 0;
  writer.skip = offset;
  writer.room = out - OVXD_QUERY_HEADER_LENGTH;
  write_body(&writer);
  KeReleaseSpinLock(&state.lock, irql);

  {
    const uint64_t left = offset < body ? body - offset : 0;
    const uint64_t given = left < writer.room ? left : writer.room;
    return complete(irp, STATUS_SUCCESS, (ULONG_PTR)(OVXD_QUERY_HEADER_LENGTH + given));
  }
}

/* OVXD_QUERY_SECURITY (METHOD_BUFFERED): the device's owner and access list as the kernel holds
 * them, self-relative. */
static NTSTATUS query_security(PIO_STACK_LOCATION stack, PIRP irp) {
  const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
  HANDLE handle = NULL;
  ULONG needed = 0;
  NTSTATUS status =
      ObOpenObjectByPointer(state.device, OBJ_KERNEL_HANDLE, NULL, READ_CONTROL, NULL, KernelMode, &handle);
  if (!NT_SUCCESS(status)) return complete(irp, status, 0);
  status = ZwQuerySecurityObject(handle, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                 irp->AssociatedIrp.SystemBuffer, out, &needed);
  ZwClose(handle);
  if (status == STATUS_BUFFER_OVERFLOW) status = STATUS_BUFFER_TOO_SMALL;
  return complete(irp, status, NT_SUCCESS(status) ? needed : 0);
}

static NTSTATUS dispatch_control(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  (void)device;
  if (stack->Parameters.DeviceIoControl.IoControlCode == OVXD_QUERY_STATE) return query(stack, irp);
  if (stack->Parameters.DeviceIoControl.IoControlCode == OVXD_QUERY_SECURITY) return query_security(stack, irp);
  return command(stack, irp);
}

static NTSTATUS dispatch_open_close(PDEVICE_OBJECT device, PIRP irp) {
  (void)device;
  return complete(irp, STATUS_SUCCESS, 0);
}

/* The refusal texts of one REG_MULTI_SZ value, in order. A text that is not a setting stops the
 * driver from loading, as a bad option stops the stand-in. */
static NTSTATUS read_refusals(HANDLE key, const WCHAR* value_name, int always) {
  UNICODE_STRING name;
  KEY_VALUE_PARTIAL_INFORMATION* value;
  ULONG size = 0;
  NTSTATUS status;
  const WCHAR* text;
  ULONG units, at;
  RtlInitUnicodeString(&name, value_name);
  status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, NULL, 0, &size);
  if (status == STATUS_OBJECT_NAME_NOT_FOUND) return STATUS_SUCCESS;
  if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW) return status;
  if (size < FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) || size > 65536) return STATUS_INVALID_PARAMETER;
  value = (KEY_VALUE_PARTIAL_INFORMATION*)allocate(size);
  if (value == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, value, size, &size);
  if (NT_SUCCESS(status) && value->Type != REG_MULTI_SZ && value->Type != REG_SZ) status = STATUS_INVALID_PARAMETER;
  if (!NT_SUCCESS(status)) {
    release(value);
    return status;
  }
  text = (const WCHAR*)value->Data;
  units = value->DataLength / sizeof(WCHAR);
  if (value->DataLength > size - FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data)) units = 0;
  for (at = 0; at < units;) {
    char narrow[128];
    ULONG end = at, i;
    while (end < units && text[end] != 0) ++end;
    if (end > at) {
      if (end - at >= sizeof narrow || state.refusal_count == OVXD_MAX_REFUSALS) status = STATUS_INVALID_PARAMETER;
      for (i = at; NT_SUCCESS(status) && i < end; ++i) {
        if (text[i] > 0x7E) status = STATUS_INVALID_PARAMETER;
        narrow[i - at] = (char)text[i];
      }
      if (NT_SUCCESS(status) &&
          !ovxd_parse_refusal(narrow, end - at, always, &state.refusals[state.refusal_count])) {
        status = STATUS_INVALID_PARAMETER;
      }
      if (!NT_SUCCESS(status)) break;
      ++state.refusal_count;
    }
    at = end + 1;
  }
  release(value);
  return status;
}

/* <service key>\Parameters: "Refuse" (once each), then "RefuseAlways". */
static NTSTATUS read_settings(PUNICODE_STRING registry_path) {
  OBJECT_ATTRIBUTES attributes;
  UNICODE_STRING parameters;
  HANDLE service = NULL, key = NULL;
  NTSTATUS status;
  InitializeObjectAttributes(&attributes, registry_path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
  status = ZwOpenKey(&service, KEY_READ, &attributes);
  if (!NT_SUCCESS(status)) return STATUS_SUCCESS; /* no settings */
  RtlInitUnicodeString(&parameters, L"Parameters");
  InitializeObjectAttributes(&attributes, &parameters, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, service, NULL);
  status = ZwOpenKey(&key, KEY_READ, &attributes);
  ZwClose(service);
  if (!NT_SUCCESS(status)) return STATUS_SUCCESS;
  status = read_refusals(key, L"Refuse", 0);
  if (NT_SUCCESS(status)) status = read_refusals(key, L"RefuseAlways", 1);
  ZwClose(key);
  return status;
}

static void free_state(void) {
  uint32_t i;
  for (i = 0; i < LIST_COUNT; ++i) {
    free_batches(state.lists[i].pending);
    free_batches(state.lists[i].committed);
  }
  for (i = 0; i < state.held; ++i) release(state.journal[(state.first + i) % OVXD_JOURNAL_CAPACITY]);
  RtlZeroMemory(&state, sizeof state);
}

static VOID unload(PDRIVER_OBJECT driver) {
  UNICODE_STRING link;
  (void)driver;
  RtlInitUnicodeString(&link, link_name);
  IoDeleteSymbolicLink(&link);
  if (state.device != NULL) IoDeleteDevice(state.device);
  free_state();
}

/* A SID of one or two subauthorities, laid out as the kernel's SID. */
struct small_sid {
  UCHAR revision, sub_authority_count;
  UCHAR identifier_authority[6];
  ULONG sub_authority[2];
};
static struct small_sid local_system = {1, 1, {0, 0, 0, 0, 0, 5}, {18, 0}};         /* S-1-5-18 */
static struct small_sid administrators = {1, 2, {0, 0, 0, 0, 0, 5}, {32, 544}};     /* S-1-5-32-544 */

/* A security descriptor in absolute form, as the kernel lays it out (ntifs.h's
 * SECURITY_DESCRIPTOR, which the driver's headers do not declare). */
struct absolute_descriptor {
  UCHAR revision, sbz1;
  USHORT control;
  PSID owner, group;
  PACL sacl, dacl;
};
#define OVXD_SE_DACL_PROTECTED 0x1000u
/* An allowed ACE: its header and mask (8 bytes), then the SID. */
#define OVXD_ACE_HEADER_AND_MASK 8u

/* Owner Administrators; the access list, not inherited: full access for SYSTEM and for
 * Administrators, nobody else. */
static NTSTATUS restrict_device(PDEVICE_OBJECT device) {
  struct absolute_descriptor descriptor;
  HANDLE handle = NULL;
  union {
    ACL acl;
    UCHAR bytes[sizeof(ACL) + 2 * (OVXD_ACE_HEADER_AND_MASK + sizeof(struct small_sid))];
  } dacl;
  NTSTATUS status = RtlCreateSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
  if (NT_SUCCESS(status)) status = RtlCreateAcl(&dacl.acl, sizeof dacl, ACL_REVISION);
  if (NT_SUCCESS(status)) status = RtlAddAccessAllowedAce(&dacl.acl, ACL_REVISION, FILE_ALL_ACCESS, &local_system);
  if (NT_SUCCESS(status)) status = RtlAddAccessAllowedAce(&dacl.acl, ACL_REVISION, FILE_ALL_ACCESS, &administrators);
  if (NT_SUCCESS(status)) status = RtlSetDaclSecurityDescriptor(&descriptor, TRUE, &dacl.acl, FALSE);
  if (NT_SUCCESS(status)) status = RtlSetOwnerSecurityDescriptor(&descriptor, &administrators, FALSE);
  if (!NT_SUCCESS(status)) return status;
  descriptor.control |= OVXD_SE_DACL_PROTECTED;
  status = ObOpenObjectByPointer(device, OBJ_KERNEL_HANDLE, NULL, WRITE_DAC | WRITE_OWNER, NULL, KernelMode, &handle);
  if (!NT_SUCCESS(status)) return status;
  status = ZwSetSecurityObject(handle, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &descriptor);
  ZwClose(handle);
  return status;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  UNICODE_STRING name, link;
  NTSTATUS status;
  RtlZeroMemory(&state, sizeof state);
  KeInitializeSpinLock(&state.lock);
  status = read_settings(registry_path);
  if (!NT_SUCCESS(status)) return status;

  RtlInitUnicodeString(&name, device_name);
  status = IoCreateDevice(driver, 0, &name, OVXD_DEVICE_TYPE, FILE_DEVICE_SECURE_OPEN, FALSE, &state.device);
  if (!NT_SUCCESS(status)) return status;
  /* Before the name is linked into \DosDevices, so user mode never sees the default list. */
  status = restrict_device(state.device);
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(state.device);
    state.device = NULL;
    return status;
  }
  RtlInitUnicodeString(&link, link_name);
  status = IoCreateSymbolicLink(&link, &name);
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(state.device);
    state.device = NULL;
    return status;
  }
  driver->MajorFunction[IRP_MJ_CREATE] = dispatch_open_close;
  driver->MajorFunction[IRP_MJ_CLEANUP] = dispatch_open_close;
  driver->MajorFunction[IRP_MJ_CLOSE] = dispatch_open_close;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatch_control;
  driver->DriverUnload = unload;
  state.device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}
