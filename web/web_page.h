// The page's files, built into the program (web/page/, embedded by CMake).
#ifndef DMXUSB_WEB_PAGE_H
#define DMXUSB_WEB_PAGE_H

#include <cstddef>

namespace enttec {
namespace web {

struct PageFile {
    const unsigned char* data;
    size_t size;
};
extern const PageFile kPageIndex;  // index.html
extern const PageFile kPageScript;  // app.js
extern const PageFile kPageStyle;  // style.css

}  // namespace web
}  // namespace enttec

#endif
