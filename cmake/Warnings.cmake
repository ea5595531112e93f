# Warnings for our own targets; fatal when LANPROBE_WERROR is on (CI presets).
function(lanprobe_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wformat=2
                         $<$<BOOL:${LANPROBE_WERROR}>:-Werror>)
endfunction()
