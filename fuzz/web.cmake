# The web page's request path and JSON bodies: the router on a request made
# of the input (method, path, headers, body), and each body reader; the web
# folder's sources compiled in for coverage.
find_package(nlohmann_json 3 QUIET)
if(nlohmann_json_FOUND)
  enttec_fuzz_target(fuzz_web)
  target_sources(fuzz_web PRIVATE
    ${PROJECT_SOURCE_DIR}/web/web_rules.cpp ${PROJECT_SOURCE_DIR}/web/web_routes.cpp
    ${PROJECT_SOURCE_DIR}/web/web_events.cpp ${PROJECT_SOURCE_DIR}/fuzz/fuzz_web_page.cpp)
  target_include_directories(fuzz_web PRIVATE ${PROJECT_SOURCE_DIR}/web)
  target_link_libraries(fuzz_web PRIVATE nlohmann_json::nlohmann_json)
  list(APPEND enttec_extra_fuzz_targets fuzz_web)
endif()
