# Unity (jumbo) builds: a target's sources compile in batches, each batch one translation
# unit that includes its sources in glob order. What a unit costs is mostly its headers and
# the templates they instantiate, paid once per batch instead of once per file; a batch of
# VORNEL_UNITY_BATCH_SIZE files keeps an incremental rebuild to a few of its neighbours.
# Two batches of four files of one folder took 25 to 75% more CPU time together than the
# eight in one batch: the shared headers and instantiations dominate a file's own code.
#
# Sources in one batch share one translation unit, so their file-local names (anonymous
# namespaces, `static` functions, file-scope `using namespace`, macros) meet. A clash shows
# as a redefinition or an ambiguity reported in two .cpp files included by the same
# build/**/Unity/unity_*.cxx. Rename the file-local name if that is trivial; otherwise
# add the file to VORNEL_UNITY_ALONE below, and it compiles on its own. An error inside a
# header usually means that it relied on what its includer had included or declared before
# it: make the header include or qualify what it uses. To see whether a failure comes from
# batching at all, configure with -DVORNEL_UNITY=OFF.
option(VORNEL_UNITY "Compile the library, the tests and the module in batches of sources" ON)
set(VORNEL_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch")

# Sources that stay out of the batches, relative to the source root, one a line with the reason.
set(VORNEL_UNITY_ALONE
  # The expression compiler is the slowest unit of the build and is configured by macros.
  Base/Coefficients/ExpressionProgram.cpp
  # The fused DG Maxwell kernels instantiate a template per size pair each; alone, the heavy
  # units compile side by side instead of one after another in a batch. Each integrator
  # keeps its kernels in its own source file, which its errors name.
  Core/Weakforms/DGMaxwellCurlIntegratorPA.cpp
  Core/Weakforms/DGMaxwellCurlIntegratorPAAvx2.cpp
  Core/Weakforms/DGMaxwellCommon.cpp
  Core/Weakforms/DGMaxwellFluxIntegrator.cpp
  Core/Weakforms/DGMaxwellPecInteriorIntegrator.cpp
  Core/Weakforms/DGMaxwellPmlFaceIntegrator.cpp
  Core/Weakforms/DGMaxwellPmlVolumeIntegrator.cpp
  # The convection forms' grouped kernel takes the fused kernels' vectoriser options.
  Core/Weakforms/ConvectionFormsPA.cpp
  # The hexahedral Nedelec kernels are compiled at -O3 (see CMakeLists.txt).
  Core/Weakforms/FastIntegrators/HexNedelecBasis.cpp
  # The only user of Netgen's C++ headers, which are heavy, need a macro of the package's
  # build and compile with options of their own (see CMakeLists.txt).
  Core/Mesh/PartialRemeshing/Mesher.cpp
)

# The folder whose sources `path` batches with: Models/<model>, Models/Electromagnetics/<model>,
# Base, Numerics, or the first two levels elsewhere (Core/Mesh, Analysis); a test batches
# as the source it tests.
function(vornel_unity_folder path out)
  cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE relative)
  string(REGEX REPLACE "^tests/" "" relative "${relative}")
  string(REPLACE "/" ";" parts "${relative}")
  list(POP_BACK parts)
  list(GET parts 0 area)
  set(keep 2)
  if(relative MATCHES "^Models/Electromagnetics/")
    set(keep 3)
  elseif(area STREQUAL "Base" OR area STREQUAL "Numerics")
    set(keep 1)
  endif()
  list(LENGTH parts depth)
  if(depth GREATER keep)
    list(SUBLIST parts 0 ${keep} parts)
  endif()
  string(JOIN "/" folder ${parts})
  set(${out} ${folder} PARENT_SCOPE)
endfunction()

# Batches `target`'s sources, except those listed in VORNEL_UNITY_ALONE. A batch never
# crosses from one model's folder to another's: the physics models name their own classes
# alike (each model has its conductivity methods, say), and their files' `using namespace`
# lines would meet. Within a model, its conditions, materials and reports join the model's
# own batches; Core's and Analysis's folders batch with their subfolders, and Base and
# Numerics as a whole. A batch that held a small folder alone cost nearly what a full one
# does (the precompiled header and our own shared headers are read once per batch): a
# batch of one file took 8 CPU-s on average, one of eight files 15.
function(vornel_unity target)
  if(NOT VORNEL_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # A class holding a type from its .cpp's anonymous namespace is fine in that .cpp; the
  # compiler cannot tell an included .cpp from a header, so the warning would be noise.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  set(alone "")
  foreach(path ${VORNEL_UNITY_ALONE})
    list(APPEND alone ${CMAKE_SOURCE_DIR}/${path})
  endforeach()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(folder "")
  set(batch 0)
  set(count 0)
  foreach(source ${sources})
    if(NOT source MATCHES "\\.(cpp|cxx|cc)$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
    if(path IN_LIST alone)
      continue()
    endif()
    vornel_unity_folder(${path} dir)
    if(NOT dir STREQUAL folder OR count EQUAL VORNEL_UNITY_BATCH_SIZE)
      math(EXPR batch "${batch} + 1")
      set(folder ${dir})
      set(count 0)
    endif()
    math(EXPR count "${count} + 1")
    # Sources without a group compile on their own.
    set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP "${target}_${batch}")
  endforeach()
endfunction()
