/* See ovxd_rules.h. Every read is checked against the request's size before it is made. */
#include "ovxd_rules.h"

/* Reads four bytes as a little-endian 32-bit value one byte at a time, so the address needs no
   alignment; bytes 10 00 00 00 give 16. */
static uint32_t load32(const uint8_t* at) {
  return (uint32_t)at[0] | ((uint32_t)at[1] << 8) | ((uint32_t)at[2] << 16) | ((uint32_t)at[3] << 24);
}

/* Stores the offset and returns 0, so walk can return it directly as a failure and the record
   checkers return its negation, 1. */
static int fault(uint32_t* fault_offset, size_t offset) {
  *fault_offset = (uint32_t)offset;
  return 0;
}

/* The text from `begin` up to its 16-bit zero before `end`: 1 with *next just past the zero and
 * *units its length, or 0 when no zero lies inside. */
static int read_text(const uint8_t* data, size_t begin, size_t end, size_t* next, size_t* units) {
  size_t at;
  /* Steps over whole 16-bit units only and never reads an odd byte left before `end`; with begin
     10, end 16 and a zero unit at 14, *next becomes 16 and *units 2. */
  for (at = begin; at + 2 <= end; at += 2) {
    if (data[at] == 0 && data[at + 1] == 0) {
      *next = at + 2;
      *units = (at - begin) / 2;
      return 1;
    }
  }
  return 0;
}

/* 0 when the record at `at` of `length` bytes (inside the request) passes, else 1 with the fault. */
typedef int (*check_record)(const uint8_t* data, size_t at, size_t length, uint32_t* fault_offset);

static int check_file_record(const uint8_t* data, size_t at, size_t length, uint32_t* fault_offset) {
  const size_t name_at = at + OVXD_FILE_RECORD_HEADER;
  const size_t end = at + length;
  size_t next = 0, units = 0;
  /* The name must fill the record exactly: a zero unit before `end` leaves bytes after it, which
     are reported at `next`. */
  if (!read_text(data, name_at, end, &next, &units)) return !fault(fault_offset, name_at);
  if (next != end) return !fault(fault_offset, next);
  return 0;
}

static int check_registry_record(const uint8_t* data, size_t at, size_t length, uint32_t* fault_offset) {
  static const uint32_t fields[3] = {OVXD_REGISTRY_RESERVED1_OFFSET, OVXD_REGISTRY_VALUE_NAME_OFFSET,
                                     OVXD_REGISTRY_RESERVED2_OFFSET};
  const size_t area_at = at + OVXD_REGISTRY_RECORD_HEADER;
  const size_t end = at + length;
  /* walk passes only records of at least the header plus one unit, so `end` is never before
     `area_at`. */
  const size_t area_length = end - area_at;
  size_t next = 0, units = 0;
  int i;
  if (!read_text(data, area_at, end, &next, &units)) return !fault(fault_offset, area_at);
  /* The optional texts follow KeyName in this order, each right where the one before it ends;
   * offset 0 marks an absent text. */
  for (i = 0; i < 3; ++i) {
    const uint32_t offset = load32(data + at + fields[i]);
    if (offset == 0) continue;
    /* Rejecting an offset outside the area before adding it keeps `area_at + offset` from running
       past the record. */
    if (offset >= area_length) return !fault(fault_offset, at + fields[i]);
    if (area_at + offset != next) return !fault(fault_offset, at + fields[i]);
    if (!read_text(data, area_at + offset, end, &next, &units)) return !fault(fault_offset, area_at + offset);
    /* A text that is present may not be empty; absence is said only with offset 0. */
    if (units == 0) return !fault(fault_offset, at + fields[i]);
  }
  if (next != end) return !fault(fault_offset, next);
  return 0;
}

static int walk(const uint8_t* data, size_t size, uint32_t smallest, check_record record, uint32_t* records,
                uint32_t* fault_offset) {
  size_t terminator_at, at;
  uint32_t count = 0;
  *records = 0;
  /* Nothing is loaded until the size lies between the overhead and the maximum and the request's
     own length field agrees with it. */
  if (data == NULL || size < OVXD_REQUEST_OVERHEAD) return fault(fault_offset, 0);
  if (size > OVXD_MAX_REQUEST_LENGTH) return fault(fault_offset, 0);
  if (load32(data + OVXD_TOTAL_LENGTH_OFFSET) != size) return fault(fault_offset, 0);
  /* The list ends in a zero length in the last four bytes and nowhere else. */
  terminator_at = size - 4;
  at = OVXD_FIRST_RECORD_OFFSET;
  for (;;) {
    /* Every record ends at or before the terminator, so its length field is always readable. */
    const uint32_t length = load32(data + at);
    if (length == 0) {
      if (at != terminator_at) return fault(fault_offset, at);
      break;
    }
    if (at == terminator_at) return fault(fault_offset, at);
    if (length < smallest) return fault(fault_offset, at);
    /* Keeps each record ending at or before the terminator; with size 40, terminator at 36, a
       record of 20 at 16 brings `at` to 36, where the next length must be 0. */
    if (length > terminator_at - at) return fault(fault_offset, at);
    /* An even length keeps every following record and its texts on 16-bit units. */
    if (length % 2 != 0) return fault(fault_offset, at);
    /* The checker has already stored its own fault offset, so only failure is returned here. */
    if (record(data, at, length, fault_offset)) return 0;
    at += length;
    ++count;
  }
  /* A terminator right at the first record offset means an empty list, which fails. */
  if (count == 0) return fault(fault_offset, OVXD_FIRST_RECORD_OFFSET);
  *records = count;
  return 1;
}

int ovxd_check_file_request(const uint8_t* data, size_t size, uint32_t* records, uint32_t* fault_offset) {
  /* The smallest record is its header plus one zero unit closing the name. */
  return walk(data, size, OVXD_FILE_RECORD_HEADER + 2, check_file_record, records, fault_offset);
}

int ovxd_check_registry_request(const uint8_t* data, size_t size, uint32_t* records, uint32_t* fault_offset) {
  return walk(data, size, OVXD_REGISTRY_RECORD_HEADER + 2, check_registry_record, records, fault_offset);
}

/* Each command in the list becomes a pair of its name as a string and its code. */
#define OVXD_COMMAND_ENTRY(name, code) {#name, code},
static const struct {
  const char* name;
  uint32_t code;
} commands[OVXD_COMMAND_COUNT] = {OVXD_FOR_EACH_COMMAND(OVXD_COMMAND_ENTRY)};
#undef OVXD_COMMAND_ENTRY

int ovxd_is_command(uint32_t code) {
  size_t i;
  for (i = 0; i < OVXD_COMMAND_COUNT; ++i) {
    if (commands[i].code == code) return 1;
  }
  return 0;
}

/* `text` has no terminating zero: `word` must match all `length` characters and end exactly there,
   so a longer or shorter word fails. */
static int same(const char* text, size_t length, const char* word) {
  size_t i;
  for (i = 0; i < length; ++i) {
    if (word[i] == '\0' || word[i] != text[i]) return 0;
  }
  return word[length] == '\0';
}

/* Decimal, or hexadecimal after "0x"; the whole text, no sign, no overflow. */
static int parse_number(const char* text, size_t length, uint32_t* value) {
  uint64_t result = 0;
  uint32_t base = 10;
  size_t i;
  /* "0x" alone keeps base 10 and then fails on the 'x'; "0x1F" gives 31. */
  if (length > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text += 2;
    length -= 2;
    base = 16;
  }
  if (length == 0) return 0;
  for (i = 0; i < length; ++i) {
    const char c = text[i];
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = (uint32_t)(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = (uint32_t)(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = (uint32_t)(c - 'A' + 10);
    } else {
      return 0;
    }
    result = result * base + digit;
    /* Checked after every digit, so the 64-bit sum never overflows and "4294967296" fails. */
    if (result > 0xFFFFFFFFu) return 0;
  }
  *value = (uint32_t)result;
  return 1;
}

static int parse_command(const char* text, size_t length, uint32_t* code) {
  static const char prefix[] = "OVXDriverAccess::";
  const size_t prefix_length = sizeof prefix - 1;
  size_t i;
  /* The prefix is stripped only when present in full; otherwise the text is matched as it stands. */
  if (length >= prefix_length) {
    for (i = 0; i < prefix_length && text[i] == prefix[i]; ++i) {
    }
    if (i == prefix_length) {
      text += prefix_length;
      length -= prefix_length;
    }
  }
  /* Names are tried before numbers. */
  for (i = 0; i < OVXD_COMMAND_COUNT; ++i) {
    if (same(text, length, commands[i].name)) {
      *code = commands[i].code;
      return 1;
    }
  }
  return parse_number(text, length, code);
}

int ovxd_parse_refusal(const char* text, size_t length, int always, struct ovxd_refusal* refusal) {
  size_t equals, at;
  uint32_t code = 0, error = 0, skip = 0;
  size_t error_length;
  for (equals = 0; equals < length && text[equals] != '='; ++equals) {
  }
  if (equals == length) return 0;
  if (!parse_command(text, equals, &code)) return 0;
  ++equals;
  error_length = length - equals;
  /* The '@' is searched for only after the first '=', so the command part may not hold one. */
  for (at = equals; at < length && text[at] != '@'; ++at) {
  }
  if (at < length) {
    /* An empty or non-numeric SKIP after '@' rejects the whole setting. */
    if (!parse_number(text + at + 1, length - at - 1, &skip)) return 0;
    error_length = at - equals;
  }
  /* "0x10=5@2" gives code 16, error 5 and skip 2. */
  if (!parse_number(text + equals, error_length, &error) || error == 0) return 0;
  refusal->code = code;
  refusal->error = error;
  /* times 0 means the setting refuses every time; otherwise it refuses once. */
  refusal->times = always ? 0 : 1;
  refusal->skip = skip;
  return 1;
}

uint32_t ovxd_take_refusal(struct ovxd_refusal* refusals, size_t count, uint32_t code) {
  size_t i;
  for (i = 0; i < count; ++i) {
    struct ovxd_refusal* refusal = &refusals[i];
    uint32_t error;
    /* Spent settings are passed over, so a later setting for the same code can take over. */
    if (refusal->code != code || refusal->error == 0) continue;
    /* A pending skip lets this request pass and stops the search, so later settings are not
       consulted. */
    if (refusal->skip > 0) {
      --refusal->skip;
      return 0;
    }
    error = refusal->error;
    /* With times 1 the first refusal brings it to 0 and clears the error, spending the setting. */
    if (refusal->times != 0 && --refusal->times == 0) refusal->error = 0; /* spent */
    return error;
  }
  return 0;
}
