#pragma once
// The association's numbers in words, for logs: an A-ASSOCIATE-RJ's result, source and
// reason, an A-ABORT's source and reason, an answered context's result and the PDU types.

#include <cstdint>
#include <string>

// "rejected (permanent): called AE title not recognised (service user; 1/1/7)".
std::string RejectWords(uint8_t result, uint8_t source, uint8_t reason);
// "aborted by the service provider: unexpected PDU (2/2)".
std::string AbortWords(uint8_t source, uint8_t reason);
// "accepted", "abstract syntax not supported", ...
const char* ContextResultWords(uint8_t result);
// "A-ASSOCIATE-RQ", ..., "P-DATA-TF"; "unknown PDU" for any other type.
const char* PDUTypeName(uint8_t type);
