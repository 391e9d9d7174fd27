#pragma once
// Connector to an RPyC 6.x service over TCP: the header callers include.
//
// Wire: every frame is a 4-byte big-endian length, a compression byte (1 for
// zlib), the data and "\n". The data of a message is its type byte (1 request,
// 2 reply, 3 exception) followed by the brine encoding of (seq, payload).
// Requests are matched to replies by their sequence number; any thread may
// send, and the thread that waits reads for every waiter (no reader thread),
// serving the service's callbacks on the values this side passed by reference.
// A reply is taken only by the request that owes it: a reply to a request
// never sent, or a second reply to one request, closes the connection with
// ConnectionError; the late reply of a request that timed out, or of one
// nobody waits for (releases), is read and dropped.
//
// A request keeps to the configured time-out as a whole, its send included;
// a frame only partly sent breaks the stream and closes the connection.
// close() wakes every call inside, waits until none is left, closes the
// socket and lets go of what the connection held for the service. Values the
// service handed over are never destroyed while a lock of the connection is
// held (a handle's release takes it again).
//
// Values are one PyValue type. Lists, dicts, arrays and dtypes travel by
// reference and are served read-only: reads, iteration, length, text, hashing,
// comparison and copies (pickles) are answered; writes, deletes and any other
// method get the protocol's exception reply. Service objects arrive as
// RemoteRef handles, released with a DEL request when the last handle goes.
//
// Everything the service sends is bounded (frame length, decompressed size,
// nesting depth, integer digits, memory a message builds); a frame that
// breaks a bound or does not decode, or whose reading runs out of memory,
// closes the connection, and every waiter gets ConnectionError. An
// exception the service reports becomes ServiceError with its module, name,
// arguments and traceback text as data: no class is looked up by name.
//
// The protocol has no authentication or encryption: use it on a trusted
// network only.
//
// The pieces are in wire/rpyc6/: the values (value), the protocol's message
// kinds, handlers and bounds (protocol), brine (brine), frames and messages
// (frames), the pickle bridge (picklebridge), the connection (connection; its
// state in connectionimpl.hpp and its serving of the service's callbacks in
// callbacks.cpp) and the handles on the service's objects with connect()
// (remoteref).
#include "wire/rpyc6/brine.hpp"
#include "wire/rpyc6/connection.hpp"
#include "wire/rpyc6/frames.hpp"
#include "wire/rpyc6/picklebridge.hpp"
#include "wire/rpyc6/protocol.hpp"
#include "wire/rpyc6/remoteref.hpp"
#include "wire/rpyc6/value.hpp"
