# The README's stream example is examples/dmxstream.cpp word for word, so the
# code it shows is the code CI builds and runs.
#   cmake -DREADME=... -DSOURCE=... -P readme_code.cmake
file(READ ${README} readme)
file(READ ${SOURCE} source)
string(FIND "${readme}" "```cpp\n${source}```\n" at)
if(at LESS 0)
  message(FATAL_ERROR "README.md does not show ${SOURCE} whole in a ```cpp block")
endif()
