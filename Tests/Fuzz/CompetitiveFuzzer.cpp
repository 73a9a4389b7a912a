// The competitive benchmark's four files. The first byte picks the reader,
// the rest is the file.

#include "EvalKit/Competitive/CompetitiveAudit.hpp"
#include "EvalKit/Competitive/CompetitiveBlindReview.hpp"
#include "EvalKit/Competitive/CompetitiveCorpus.hpp"
#include "EvalKit/Competitive/CompetitiveSnapshot.hpp"
#include "Fuzz/FuzzSupport.hpp"
#include "MurvelBase/Error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace murvel;
    if (size == 0) return 0;
    const std::string_view bytes = fuzz::bytesOf(data + 1, size - 1);
    try {
        switch (data[0] % 4) {
            case 0: {
                const auto path = fuzz::writeScratch("corpus.json", bytes);
                const auto corpus = CompetitiveCorpus::load(path.string(), data[0] & 4);
                (void)corpus.casesWithoutOCR();
                break;
            }
            case 1:
                (void)CompetitiveAudit::load(fuzz::writeScratch("audit.json", bytes).string());
                break;
            case 2:
                (void)CompetitiveSnapshot::decode(bytes, "snapshot");
                break;
            case 3:
                (void)CompetitiveBlindReview::load(fuzz::writeScratch("review.json", bytes).string());
                break;
        }
    } catch (const Error&) {
    }
    return 0;
}
