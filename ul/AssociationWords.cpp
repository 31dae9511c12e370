/*
 * Turns the numeric codes of association PDUs into English for logs by searching small constant
 * tables. Find does each table lookup and takes the text to use when no row matches, so an
 * unlisted code still gives readable words. RejectWords and AbortWords build a new string and
 * append the raw numbers, while ContextResultWords and PDUTypeName return the table's literal
 * itself. Nothing is stored between calls.
 */
#include "ul/AssociationWords.h"

#include "ul/PresentationContext.h"

namespace {

struct Word {
  uint8_t Value;
  const char* Text;
};

// Reasons of a reject by source: 1 the service user, 2 the provider's ACSE, 3 the
// provider's presentation layer. The others are reserved.
const Word kUserReasons[] = {{1, "no reason given"},
                             {2, "application context name not supported"},
                             {3, "calling AE title not recognised"},
                             {7, "called AE title not recognised"}};
// Each source needs its own table because the same number changes meaning: reason 2 is an
// unsupported application context name from source 1, an unsupported protocol version from source
// 2 and an exceeded local limit from source 3.
const Word kACSEReasons[] = {{1, "no reason given"}, {2, "protocol version not supported"}};
const Word kPresentationReasons[] = {{1, "temporary congestion"}, {2, "local limit exceeded"}};

const Word kRejectSources[] = {
    {1, "service user"}, {2, "service provider (ACSE)"}, {3, "service provider (presentation)"}};

// An abort's reason is only meaningful when the provider aborted (source 2).
const Word kAbortReasons[] = {{0, "reason not specified"},     {1, "unrecognised PDU"},
                              {2, "unexpected PDU"},           {4, "unrecognised PDU parameter"},
                              {5, "unexpected PDU parameter"}, {6, "invalid PDU parameter value"}};

const Word kContextResults[] = {{kContextAccepted, "accepted"},
                                {1, "user rejection"},
                                {kContextNoReason, "no reason (provider rejection)"},
                                {kAbstractSyntaxNotSupported, "abstract syntax not supported"},
                                {kTransferSyntaxesNotSupported, "transfer syntaxes not supported"}};

const Word kPDUTypes[] = {{0x01, "A-ASSOCIATE-RQ"}, {0x02, "A-ASSOCIATE-AC"}, {0x03, "A-ASSOCIATE-RJ"},
                          {0x04, "P-DATA-TF"},      {0x05, "A-RELEASE-RQ"},   {0x06, "A-RELEASE-RP"},
                          {0x07, "A-ABORT"}};

// The table is taken by reference so that N is deduced and rows can be added without keeping a
// count. The first matching row wins.
template <size_t N>
const char* Find(const Word (&table)[N], uint8_t value, const char* otherwise) {
  for (const Word& w : table)
    if (w.Value == value) return w.Text;
  return otherwise;
}

std::string Numbers(int a, int b) { return std::to_string(a) + "/" + std::to_string(b); }

}  // namespace

// For example, 2, 3, 1 gives "rejected (transient): temporary congestion (service provider
// (presentation); 2/3/1)".
std::string RejectWords(uint8_t result, uint8_t source, uint8_t reason) {
  const char* kind = result == 1   ? "rejected (permanent)"
                     : result == 2 ? "rejected (transient)"
                                   : "rejected (unknown result)";
  // The source picks the table before the reason is looked up; with a source outside 1 to 3 the
  // reason cannot be interpreted.
  const char* why = source == 1   ? Find(kUserReasons, reason, "reserved reason")
                    : source == 2 ? Find(kACSEReasons, reason, "reserved reason")
                    : source == 3 ? Find(kPresentationReasons, reason, "reserved reason")
                                  : "unknown reason";
  return std::string(kind) + ": " + why + " (" + Find(kRejectSources, source, "unknown source") + "; " +
         std::to_string(result) + "/" + Numbers(source, reason) + ")";
}

std::string AbortWords(uint8_t source, uint8_t reason) {
  // The reason gets no words here, only its number: 0, 5 gives "aborted by the service user
  // (0/5)".
  if (source == 0) return "aborted by the service user (" + Numbers(source, reason) + ")";
  const char* who = source == 2 ? "the service provider" : "an unknown source";
  return std::string("aborted by ") + who + ": " + Find(kAbortReasons, reason, "reserved reason") + " (" +
         Numbers(source, reason) + ")";
}

// The result points to a string literal, so the caller must not free it.
const char* ContextResultWords(uint8_t result) { return Find(kContextResults, result, "unknown result"); }

const char* PDUTypeName(uint8_t type) { return Find(kPDUTypes, type, "unknown PDU"); }
