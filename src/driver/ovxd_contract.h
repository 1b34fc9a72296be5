/* The driver channel's numbers, as both ends and both drivers see them: the device, the command
 * set, the list request layouts and their limits, and the driver's private state query. Plain C,
 * so that the kernel-mode driver (C, no runtime library) and the C++ side (driver_contract.h)
 * take them from one place. Only macros and fixed-width integers; nothing here allocates. */
#ifndef OVXD_CONTRACT_H
#define OVXD_CONTRACT_H

/* \\.\OVXD for user mode; the kernel names it \Device\OVXD and links \DosDevices\OVXD to it. */
#define OVXD_SHORT_NAME "OVXD"

/* ---- Command set: CTL_CODE(0xA500, function, METHOD_NEITHER, FILE_ANY_ACCESS) ---- */

#define OVXD_DEVICE_TYPE 0xA500u
#define OVXD_FILE_ANY_ACCESS 0u
#define OVXD_METHOD_BUFFERED 0u
#define OVXD_METHOD_NEITHER 3u
#define OVXD_CTL_CODE(function, method) \
  ((OVXD_DEVICE_TYPE << 16) | (OVXD_FILE_ANY_ACCESS << 14) | ((function) << 2) | (method))
#define OVXD_CODE(function) OVXD_CTL_CODE(function, OVXD_METHOD_NEITHER)

#define OVXD_WAIT OVXD_CODE(0x912u)
#define OVXD_INFO OVXD_CODE(0x916u)
#define OVXD_HARDEN_FILES OVXD_CODE(0x919u)
#define OVXD_REGISTER OVXD_CODE(0x91Au)
#define OVXD_EXIT OVXD_CODE(0x91Cu)
#define OVXD_RAISE_EVENT OVXD_CODE(0x91Eu)
#define OVXD_HARDEN_REGISTRY OVXD_CODE(0x920u)
#define OVXD_COMMIT_REGISTRY_LIST OVXD_CODE(0x921u)
#define OVXD_COMMIT_FILES_LIST OVXD_CODE(0x922u)
#define OVXD_UNREGISTER OVXD_CODE(0x924u)
#define OVXD_ACTIVATE OVXD_CODE(0x925u)
#define OVXD_DEACTIVATE OVXD_CODE(0x926u)
#define OVXD_ENABLE_SECURE OVXD_CODE(0x927u)
#define OVXD_DISABLE_SECURE OVXD_CODE(0x928u)
#define OVXD_DRIVER_STATE OVXD_CODE(0x929u)
#define OVXD_HARDEN_DIRECTORY OVXD_CODE(0x92Au)
#define OVXD_COMMIT_DIRECTORY_LIST OVXD_CODE(0x92Bu)
#define OVXD_COMMAND_COUNT 17

/* X-macro of the set, in the order of the driver's table: X(name, code). */
#define OVXD_FOR_EACH_COMMAND(X)                                                              \
  X(WAIT, OVXD_WAIT) X(INFO, OVXD_INFO) X(HARDEN_FILES, OVXD_HARDEN_FILES)                     \
  X(REGISTER, OVXD_REGISTER) X(EXIT, OVXD_EXIT) X(RAISE_EVENT, OVXD_RAISE_EVENT)               \
  X(HARDEN_REGISTRY, OVXD_HARDEN_REGISTRY) X(COMMIT_REGISTRY_LIST, OVXD_COMMIT_REGISTRY_LIST) \
  X(COMMIT_FILES_LIST, OVXD_COMMIT_FILES_LIST) X(UNREGISTER, OVXD_UNREGISTER)                  \
  X(ACTIVATE, OVXD_ACTIVATE) X(DEACTIVATE, OVXD_DEACTIVATE)                                    \
  X(ENABLE_SECURE, OVXD_ENABLE_SECURE) X(DISABLE_SECURE, OVXD_DISABLE_SECURE)                  \
  X(DRIVER_STATE, OVXD_DRIVER_STATE) X(HARDEN_DIRECTORY, OVXD_HARDEN_DIRECTORY)                \
  X(COMMIT_DIRECTORY_LIST, OVXD_COMMIT_DIRECTORY_LIST)

/* ---- List requests ----
 * All integers 32-bit little-endian; texts UTF-16LE, each followed by a 16-bit zero; records
 * back to back with no alignment; a zero RecordLength ends the request. */

#define OVXD_MAX_REQUEST_LENGTH 4096u
#define OVXD_REQUEST_OVERHEAD 8u /* TotalLength and the terminator */
#define OVXD_FIRST_RECORD_OFFSET 4u
#define OVXD_MAX_RECORD_LENGTH (OVXD_MAX_REQUEST_LENGTH - OVXD_REQUEST_OVERHEAD)

#define OVXD_TOTAL_LENGTH_OFFSET 0u

#define OVXD_FILE_RECORD_HEADER 8u /* RecordLength, Flags; FileName follows */
#define OVXD_FILE_RECORD_LENGTH_OFFSET 0u
#define OVXD_FILE_RECORD_FLAGS_OFFSET 4u

#define OVXD_REGISTRY_RECORD_HEADER 16u /* RecordLength and three offsets; the text area follows */
#define OVXD_REGISTRY_RECORD_LENGTH_OFFSET 0u
#define OVXD_REGISTRY_RESERVED1_OFFSET 4u
#define OVXD_REGISTRY_VALUE_NAME_OFFSET 8u
#define OVXD_REGISTRY_RESERVED2_OFFSET 12u

/* Win32 codes the driver answers with (the kernel's statuses map to them). */
#define OVXD_ERROR_SUCCESS 0u
#define OVXD_ERROR_INVALID_FUNCTION 1u
#define OVXD_ERROR_NOT_ENOUGH_MEMORY 8u
#define OVXD_ERROR_INVALID_PARAMETER 87u

/* ---- The driver's private state query (the kernel-mode driver only) ----
 * Not one of the module's commands: the control tool's way to read what the driver holds and
 * what it was sent. METHOD_BUFFERED, so the driver writes only into the system's copy of the
 * output and never touches the caller's memory.
 *
 * Input: 4 bytes, the byte offset into the answer at which to start (0 for the first call).
 * Output: the answer from that offset on, as much as fits. The answer:
 *   header   magic "OVXQ" (0x5158564F), version, AnswerLength (whole answer), Generation
 *            (changes with every request the driver takes; a reader whose pieces carry
 *            different generations starts again), Received (requests taken since the driver
 *            started), Dropped (of them, the oldest no longer held)
 *   3 lists  in the order directories, files, registry: CommittedAt (64-bit, 100 ns since
 *            1601 UTC; 0 before the list's first commit), Count (requests), then Count whole
 *            list requests as the module sent them (each begins with its TotalLength)
 *   Journal  Count, then per request: Time (64-bit), Code, Answer, Length (input bytes),
 *            Reason, Offset, Quoted (bytes that follow: the first min(Length, 4096)), bytes */
#define OVXD_QUERY_STATE OVXD_CTL_CODE(0x9A0u, OVXD_METHOD_BUFFERED)
#define OVXD_QUERY_MAGIC 0x5158564Fu
#define OVXD_QUERY_VERSION 1u
#define OVXD_QUERY_HEADER_LENGTH 24u
#define OVXD_QUERY_MAGIC_OFFSET 0u
#define OVXD_QUERY_VERSION_OFFSET 4u
#define OVXD_QUERY_LENGTH_OFFSET 8u
#define OVXD_QUERY_GENERATION_OFFSET 12u
#define OVXD_QUERY_RECEIVED_OFFSET 16u
#define OVXD_QUERY_DROPPED_OFFSET 20u
#define OVXD_QUERY_LIST_HEADER_LENGTH 12u  /* CommittedAt, Count */
#define OVXD_QUERY_ENTRY_HEADER_LENGTH 32u /* Time, Code, Answer, Length, Reason, Offset, Quoted */
#define OVXD_JOURNAL_QUOTE_LIMIT 4096u
/* The device's owner and access list as the kernel holds them (a self-relative security
 * descriptor, owner and DACL), METHOD_BUFFERED, no input: what user mode cannot read back
 * under Wine, whose device files do not show their device's descriptor. */
#define OVXD_QUERY_SECURITY OVXD_CTL_CODE(0x9A1u, OVXD_METHOD_BUFFERED)
/* Requests the driver holds for the query; older ones are dropped (counted). */
#define OVXD_JOURNAL_CAPACITY 512u

/* Why a request was not carried out (Reason in the query's journal). */
#define OVXD_REASON_NONE 0u
#define OVXD_REASON_UNKNOWN_CODE 1u     /* "unknown control code" */
#define OVXD_REASON_REFUSED 2u          /* "refused by setting" */
#define OVXD_REASON_COMMIT_INPUT 3u     /* "a commit carries no input" */
#define OVXD_REASON_LAYOUT 4u           /* the list request's layout; Offset says where */
#define OVXD_REASON_NO_MEMORY 5u        /* the driver could not keep the request */
#define OVXD_REASON_TOO_MANY_PENDING 6u /* the list already holds OVXD_MAX_PENDING_REQUESTS */

/* ---- Limits of the kernel-mode driver ----
 * List requests one list holds between commits (each at most 4096 bytes: 8 MiB a list); a
 * request beyond them is refused with OVXD_ERROR_NOT_ENOUGH_MEMORY and kept out, and the
 * next commit takes those held. */
#define OVXD_MAX_PENDING_REQUESTS 2048u

/* ---- Refusal settings of the kernel-mode driver ----
 * Under HKLM\System\CurrentControlSet\Services\<service>\Parameters, read when the driver
 * starts: "Refuse" and "RefuseAlways" (REG_MULTI_SZ), each text COMMAND=ERROR[@SKIP] as the
 * stand-in's --refuse and --refuse-always take it. */
#define OVXD_MAX_REFUSALS 32u

#endif /* OVXD_CONTRACT_H */
