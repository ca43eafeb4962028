# Applies KADRILLO_SANITIZE (for example "address,undefined" or "thread") to everything built.
if(KADRILLO_SANITIZE)
  add_compile_options(-fsanitize=${KADRILLO_SANITIZE} -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${KADRILLO_SANITIZE})
  if(KADRILLO_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()
