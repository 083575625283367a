# Writes a C++ source that holds the bytes of INPUT as a character array behind a function named
# FUNCTION in namespace NAMESPACE. Run as: cmake -DINPUT=... -DOUTPUT=... -DNAMESPACE=... -DFUNCTION=... -P
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Sixteen bytes a line keeps the generated file readable in a diff or a debugger.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
get_filename_component(input_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp" "// Generated from ${input_name} at build time; edit that file instead.
#include <string_view>

namespace ${NAMESPACE} {

namespace {
constexpr unsigned char bytes[${byte_count}] = {
    ${bytes}
};
} // namespace

std::string_view ${FUNCTION}()
{
    return {reinterpret_cast<const char*>(bytes), sizeof bytes};
}

} // namespace ${NAMESPACE}
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
