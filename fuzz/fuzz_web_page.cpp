// The page's files for fuzz_web, which builds none in: empty.
#include "web_page.h"

namespace enttec {
namespace web {

namespace {
const unsigned char kEmpty[1] = {0};
}

const PageFile kPageIndex = {kEmpty, 0};
const PageFile kPageScript = {kEmpty, 0};
const PageFile kPageStyle = {kEmpty, 0};

}  // namespace web
}  // namespace enttec
