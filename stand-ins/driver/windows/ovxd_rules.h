/* The kernel-mode driver's rules that need no kernel: the check of a list request and the
 * reading of a refusal setting. Plain C with no runtime library, so that the driver links it
 * and a host test can hold it against the stand-in's own checks. */
#ifndef OVXD_RULES_H
#define OVXD_RULES_H

#include <stddef.h>
#include <stdint.h>

#include "driver/ovxd_contract.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Checks a whole list request as the stand-in does (TotalLength, records, texts, terminator).
 * Returns 1 when it passes, with the number of records in *records; 0 when it does not, with
 * the byte offset of the first fault in *fault_offset. */
int ovxd_check_file_request(const uint8_t* data, size_t size, uint32_t* records, uint32_t* fault_offset);
int ovxd_check_registry_request(const uint8_t* data, size_t size, uint32_t* records, uint32_t* fault_offset);

/* 1 for one of the seventeen commands. */
int ovxd_is_command(uint32_t code);

struct ovxd_refusal {
  uint32_t code;  /* control code */
  uint32_t error; /* the answer instead of the command's own; 0 once spent */
  uint32_t times; /* refusals before the setting is spent; 0: every time */
  uint32_t skip;  /* requests of that command that pass first */
};

/* "COMMAND=ERROR[@SKIP]" (COMMAND a name, OVXDriverAccess::name or a number; numbers decimal or
 * 0x hex; ERROR not 0) of `length` characters. Returns 1 and fills *refusal, or 0. */
int ovxd_parse_refusal(const char* text, size_t length, int always, struct ovxd_refusal* refusal);

/* Takes the request of `code` through the settings in order: the first one naming it either
 * lets it pass (a skip) or refuses it. Returns the error to answer, or 0. */
uint32_t ovxd_take_refusal(struct ovxd_refusal* refusals, size_t count, uint32_t code);

#ifdef __cplusplus
}
#endif

#endif /* OVXD_RULES_H */
