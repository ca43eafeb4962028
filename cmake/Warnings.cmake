# kadrillo_warnings(target): the project's warning set, applied to every target of ours.
function(kadrillo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow)
endfunction()
