#pragma once
// DIMSE numbers in words, for logs: a response's status, a command's name and a SOP
// class's name.

#include <cstdint>
#include <string>

#include "core/UID.h"

// "success", "warning: data set does not match SOP class", "failure: out of resources",
// ...; the class of the status ("failure", "warning") for a number of no known meaning.
const char* StatusMeaning(uint16_t status);
// StatusMeaning with the number: "success (0000)", "failure: out of resources (A700)".
std::string StatusWords(uint16_t status);
// "C-STORE-RQ", "C-ECHO-RSP", ...; "command 0xHHHH" for others.
std::string CommandName(uint16_t field);
// The name of a SOP class ("CT Image Storage"); the UID itself when it is not known.
std::string SOPClassName(const UID& uid);
