// The window program over an asset table without a page, so that building the
// packaged context fails at start-up.
#include "framework/app_main.hpp"

namespace pal::framework {

const AssetTable& packed_assets() {
    static constexpr PackedAsset kOnly[] = {{"/js/orphan.js", {}, 0}};
    static const AssetTable table{kOnly, {}};
    return table;
}

}  // namespace pal::framework

int main(int argc, char** argv) { return pal::framework::app_main(argc, argv, pal::framework::packed_assets()); }
