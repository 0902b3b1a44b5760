#pragma once
// What the engine's HTTP clients share across the process: one event-loop thread on which every
// client's asynchronous requests run (their name lookups included), the name servers in force,
// and the TLS client contexts. Many providers thus cost no threads of their own, and a provider's first call costs
// what a later one does.
//
// Exit: an exit handler registered after OpenSSL's own runs before OpenSSL cleans up; it stops
// the loop and waits (boundedly) for its thread to leave the current handler. From then on no
// request is started: shared_loop() throws. None of this is ever destroyed: threads may use it
// until the process ends.
//
// Fork: the child starts afresh. Its first request makes a new loop, lookup threads and TLS
// contexts; what the parent had (its descriptors are the parent's too) is left untouched for
// good. Clients keep what they hold per process tagged with fork_generation() and replace it,
// holding fork_guard(), when the generation changed. Name lookups share nothing between them, so
// nothing of theirs crosses a fork.
//
// Every function here is thread-safe.

#include <asio/io_context.hpp>
#include <asio/ssl/context.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace vantorel::llm::net {

// The process's place in its line of forks (vantorel::process_generation()).
std::uint64_t fork_generation();

// Held across fork(), so no per-process state is half replaced in a child. Hold it only to look
// up or replace such state, never while waiting on anything.
std::mutex& fork_guard();

// Keeps `state` alive and untouched until the process ends: what a fork child inherited. Call it
// holding fork_guard().
void abandon(std::shared_ptr<void> state);

// Whether the process's exit has begun.
bool exiting();

// The event loop, started on first use. Throws HttpError once exit has begun. Call it holding
// fork_guard().
asio::io_context& shared_loop();

// Throws HttpError when c-ares could not be set up.
void ensure_name_resolution();

// The name servers lookups use in place of the system's ("host:port,..."), or empty.
std::string name_servers();
void set_name_servers(std::string servers);

// The TLS client context for the trust configuration in force (SSL_CERT_FILE and SSL_CERT_DIR,
// else the system's store), verifying peers; built on first use for that configuration.
asio::ssl::context& shared_tls();

}  // namespace vantorel::llm::net
