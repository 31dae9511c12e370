#pragma once
// Readable dumps of the association PDUs, printed by the echo client and the gateway.
// Everything goes to standard output. Titles show their 16 stored bytes (padding
// included), UIDs at most 63 characters.

#include "ul/AAssociate.h"

// The request with every proposed presentation context and its transfer syntaxes.
// Returns 1.
int DumpAssociateRQ(const AAssociateRQ& request);
// The request without the transfer syntaxes. Returns 1.
int DumpAssociateRQBrief(const AAssociateRQ& request);
// The answer with the ID and transfer syntax of each answered presentation context.
// Returns 1.
int DumpAssociateAC(const AAssociateAC& answer);
