#include "quantize.h"

namespace imaging {

namespace {
class LiqQuantizer final : public Quantizer {
public:
    Result<Bitmap> quantize(const Bitmap&, unsigned) const override { return encodeFailed("quantizer not built yet"); }
};
}  // namespace

const Quantizer& defaultQuantizer()
{
    static const LiqQuantizer instance;
    return instance;
}

}  // namespace imaging
