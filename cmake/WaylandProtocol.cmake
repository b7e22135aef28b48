# The client side of one Wayland protocol, made by wayland-scanner from its description `xml`:
# "<name>-client.h" and "<name>.c" in `out_dir` (named after the description's file). Their paths
# are appended to the list `out_var` names, to be given to a target's sources.
function(bv_wayland_protocol xml out_dir out_var)
  get_filename_component(name "${xml}" NAME_WE)
  add_custom_command(
    OUTPUT "${out_dir}/${name}-client.h" "${out_dir}/${name}.c"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${out_dir}"
    COMMAND "${BV_WAYLAND_SCANNER}" client-header "${xml}" "${out_dir}/${name}-client.h"
    COMMAND "${BV_WAYLAND_SCANNER}" private-code "${xml}" "${out_dir}/${name}.c"
    DEPENDS "${xml}"
    VERBATIM)
  set(${out_var} ${${out_var}} "${out_dir}/${name}-client.h" "${out_dir}/${name}.c" PARENT_SCOPE)
endfunction()
