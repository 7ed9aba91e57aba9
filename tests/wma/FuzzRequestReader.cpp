// Fuzz target for the request reader: any bytes, fed whole and in pieces,
// must give the same verdict, never crash, and never read past the head.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "audio/wma/HttpRequest.h"

using audio::wma::HttpRequestReader;

namespace {

// Aborts instead of returning, so the fuzzer records any broken rule as a crash; unlike assert it
// still fires when NDEBUG is defined.
void require(bool condition)
{
    if (!condition) std::abort();
}

// Everything that a whole read and a split read must agree on; the strings and the header count
// stay empty or zero unless the status is Complete.
struct Verdict {
    HttpRequestReader::Status status = HttpRequestReader::Status::Incomplete;
    int failure = 0;
    std::size_t consumed = 0;
    std::string method, target, path;
    std::size_t headers = 0;
};

// Feeds the input in chunks of at most piece bytes until the reader decides or the input runs out,
// checking the reader's feed contract after each chunk. piece must not be zero: with zero, n and
// used stay 0 and the loop never advances.
Verdict readAll(const std::uint8_t* data, std::size_t size, std::size_t piece)
{
    HttpRequestReader reader;
    Verdict v;
    std::size_t at = 0;
    while (at < size && reader.status() == HttpRequestReader::Status::Incomplete) {
        const std::size_t n = std::min(piece, size - at);
        std::size_t used = 0;
        reader.feed(reinterpret_cast<const char*>(data) + at, n, &used);
        // On the deciding chunk used may be smaller than n. For example, a head that ends partway
        // through a 4096-byte chunk leaves the rest of that chunk untaken.
        require(used <= n);
        // Until the verdict every byte is taken.
        if (reader.status() == HttpRequestReader::Status::Incomplete) require(used == n);
        at += used;
    }
    v.status = reader.status();
    // Once decided, more input is not taken and changes nothing.
    if (v.status != HttpRequestReader::Status::Incomplete) {
        // Starts at 1, so the check proves that feed writes 0 rather than leaving the value
        // untouched.
        std::size_t used = 1;
        require(reader.feed("GET / HTTP/1.0\r\n\r\n", 18, &used) == v.status && used == 0);
    }
    v.failure = reader.failure();
    // Only taken bytes are counted, so a split read must stop at exactly the same byte as the
    // whole read.
    v.consumed = at;
    // The extra byte allows for a head that is refused at the first byte past kMaxHead, which is
    // then counted as consumed.
    require(v.consumed <= HttpRequestReader::kMaxHead + 1);
    // Only three HTTP refusals are allowed: 400 Bad Request, 431 header fields too large and 505
    // version not supported.
    if (v.status == HttpRequestReader::Status::Failed)
        require(v.failure == 400 || v.failure == 431 || v.failure == 505);
    if (v.status == HttpRequestReader::Status::Complete) {
        const auto& r = reader.request();
        v.method = r.method;
        v.target = r.target;
        v.path = r.path;
        v.headers = r.headers.size();
        require(!r.method.empty() && !r.target.empty() && r.versionMajor == 1);
        // The server's answer to any complete request is limited to 200, 404 or 405, and 200 is
        // given only for path "/".
        const auto plan = audio::wma::planFor(r);
        require(plan.status == 200 || plan.status == 404 || plan.status == 405);
        if (plan.status == 200) require(r.path == "/");
    }
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Reads the whole input as one chunk. Empty input uses a chunk size of 1, so readAll never
    // gets a zero chunk size.
    const Verdict whole = readAll(data, size, size ? size : 1);
    // Single bytes, odd 7-byte pieces and large chunks split the head at every position, at uneven
    // offsets, and hardly at all; each split read must give the same verdict as the whole read.
    for (std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(4096)}) {
        const Verdict split = readAll(data, size, piece);
        require(split.status == whole.status && split.failure == whole.failure &&
                split.consumed == whole.consumed && split.method == whole.method &&
                split.target == whole.target && split.path == whole.path && split.headers == whole.headers);
    }
    return 0;
}
