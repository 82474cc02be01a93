#include "faulty_kiv/lent_streams.h"

#include "process/process.h"

#include <cstdio>
#include <iostream>
#include <utility>

namespace native_kiv::selftest {

namespace {

// The standard streams, numbered as the C library numbers them.
constexpr int kInput = 0;
constexpr int kOutput = 1;
constexpr int kError = 2;

}  // namespace

RealStreams::RealStreams() : out_(copy_of_standard_stream(kOutput)), err_(copy_of_standard_stream(kError)) {}

LentStreams::LentStreams(const RealStreams& real, bool empty_input, process::OutputSink& out, process::OutputSink& err)
    : real_(real) {
  process::Pipe to_out = process::make_pipe();
  process::Pipe to_err = process::make_pipe();
  std::optional<process::Pipe> no_input;
  if (empty_input) {
    no_input = process::make_pipe();
    no_input->write.reset();
    own_input_ = copy_of_standard_stream(kInput);
  }
  // The relays start first: a run that writes much must find them reading.
  start_without_signals([&] {
    out_relay_.emplace(std::move(to_out.read), out);
    err_relay_.emplace(std::move(to_err.read), err);
  });
  lent_ = true;
  make_standard_stream(kOutput, to_out.write.get());
  make_standard_stream(kError, to_err.write.get());
  if (no_input) make_standard_stream(kInput, no_input->read.get());
  // The standard streams hold the pipes' write ends now, and nothing else.
}

LentStreams::~LentStreams() { give_back(); }

void LentStreams::give_back() {
  if (!lent_) return;
  lent_ = false;
  // C++ streams synchronised with C's hold nothing of their own; C's hold
  // what the run wrote to a fully buffered stream.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  make_standard_stream(kOutput, real_.of(OwnStream::out));
  make_standard_stream(kError, real_.of(OwnStream::err));
  if (own_input_) make_standard_stream(kInput, own_input_.get());
  out_relay_->finish();
  err_relay_->finish();
}

}  // namespace native_kiv::selftest
