#pragma once
// The tool's modes, each run by the command line (CommandLine.h). Host and port texts are
// borrowed from the command line for the length of the call.

#include <cstddef>

// Host and port texts handed to the gateway fit its parameter block: at most 63
// characters each, plus the terminator.
constexpr size_t kGatewayTextCapacity = 64;

// C-ECHO to host:port; 1 when the association was accepted and a response was read.
int EchoClient(const char* host, const char* port, const char* text3, const char* text4);
// Answers C-ECHO on one association on ListenPort; 1 after serving one, 0 when none was
// accepted.
int EchoServer();
// The repeat forms of the servers serve every association that comes, several at once
// (RepeatServer.h); each returns 0 only when it cannot listen, after saying so.
int EchoServerLoop();
// C-FIND / C-MOVE (Study Root). argv[2] and argv[3] are host and port, argv[4] up to
// argv[argc - 1] the key values; argc 0 (and no argv) when only host and port were given.
int FindClient(const char* host, const char* port, int argc, char** argv);
int MoveClient(const char* host, const char* port, int argc, char** argv);
// C-GET (Study Root) with the arguments of FindClient; the objects retrieved are stored
// in StorageFolder(). 1 when the retrieve ended with success or warnings.
int GetClient(const char* host, const char* port, int argc, char** argv);
// Storage server on ListenPort, one association; 0 after serving it, 1 when accepting
// failed.
int StorageServer();
int StorageServerLoop();
// Storage and verification server: one association, or connection after connection.
int StorageEchoServer();
int StorageEchoLoop();
// The query/retrieve archive over StorageFolder(): one association, or connection after
// connection; 1 (0 for the repeat form) when the folder, its index or the destinations
// of DestinationFile cannot be used, after saying why.
int ArchiveServer();
int ArchiveServerLoop();
// Prints one DICOM file; the result is not used by the command line.
int ViewFile(const char* name);
// The forwarding gateway: listens on listenPort and relays to host:port. `letter` is the
// gateway letter (e p f b, either case). Returns only when it cannot listen or accept.
int GatewayListen(const char* listenPort, const char* host, const char* port, int traceLevel, int letter);
// Sends one file with C-STORE, or every DICOM file under a folder on one association;
// `port` is nullptr when the command line had none.
void SendImage(const char* path, const char* host, const char* port);
// Prints the usage to standard error; returns 1.
int PrintUsage();
