// The streamed-answer decoder: the input's first byte seeds how the rest is cut into pieces. The
// stream fed whole and fed in pieces must end the same way (the same answer, or the same
// sentence), and a closed decoder must stay closed.
#include <string>
#include <string_view>

#include "fuzz.h"
#include "provider/protocol.h"

namespace {

using terminal_provider::DiagnosisProtocol;
using terminal_provider::protocol::StreamDecoder;

constexpr std::string_view kPayload =
    R"({"question":"why?","evidence":[{"source_id":"source:1","text":"disk full on /var"}]})";

std::string outcome(StreamDecoder& d, std::string_view stream, unsigned seed) {
  std::size_t at = 0;
  unsigned state = seed * 2654435761u + 1;
  while (at < stream.size()) {
    std::size_t n = stream.size() - at;
    if (seed != 0) {
      state = state * 1103515245u + 12345u;
      n = std::min<std::size_t>(n, (state >> 16) % 64);
    }
    auto pushed = d.push(stream.substr(at, n));
    if (!pushed) {
      fuzz::check(d.closed(), "a fault closes the decoder");
      fuzz::check(!d.push(std::string_view()).has_value(), "a closed decoder stays closed");
      return pushed.error();
    }
    at += n;
  }
  auto done = d.finish(kPayload);
  fuzz::check(d.closed(), "finish closes the decoder");
  if (!done) return done.error();
  return "answer:" + std::to_string(done->findings.size());
}

}  // namespace

QS_FUZZ_ENTRY {
  if (size == 0) return 0;
  const unsigned seed = data[0];
  const std::string_view stream = fuzz::text(data + 1, size - 1);
  for (DiagnosisProtocol protocol :
       {DiagnosisProtocol::Diagnosis, DiagnosisProtocol::LiveDiagnosis}) {
    auto whole = StreamDecoder::new_for(protocol, "qwen2.5:14b-instruct");
    auto split = StreamDecoder::new_for(protocol, "qwen2.5:14b-instruct");
    fuzz::check(outcome(*whole, stream, 0) == outcome(*split, stream, seed | 1),
                "the same stream ends the same way however it is cut");
  }
  return 0;
}
