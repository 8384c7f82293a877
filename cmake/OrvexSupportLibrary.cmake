# The support library's areas, each built once and linked two ways: a static library that our
# own programs and tests link (a distribution's programs carry no shared library of ours), and a
# shared library, libzuv-util's peer, that `cmake --install` installs with the area's public
# headers under include/orvex/<area>/ and exports as Orvex::<area> in the OrvexSupport package.
# Both include/orvex/<area>/ and include/ are on a user's path: <settings.h> and
# <orvex/environment/settings.h> name the same header.
#
#   orvex_support_library(<target> AREA <area> [EXPORT <name>] OUTPUT <library name>
#                         SOURCES <files...> HEADERS <public headers...>
#                         [PUBLIC <targets...>] [PRIVATE <targets...>])
#
# AREA names the header directory; EXPORT the imported target, when an area has more than one
# library (environment and network, streams and framing).
# Dependencies on other areas are named by their static targets; the shared library links the
# shared twin of each. Anything else (the identity records, Qt) is linked as named.
set(ORVEX_SUPPORT_AREAS orvexenvironment orvexnetwork orvexrunfiles orvexlogging orvexframing
    orvexstreams orvexauth orvexprocess orvexshutdown)
set(ORVEX_SUPPORT_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/orvex")
# A header is reached by its bare name (the area's directory is on the path) or, with a name
# that clashes with no other library's, as <orvex/<area>/name.h> (include/ is on the path too).
# The build tree offers the same through a link per area to its directory.
set(ORVEX_SUPPORT_BUILD_INCLUDEDIR "${PROJECT_BINARY_DIR}/include")
set(ORVEX_SUPPORT_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/OrvexSupport")

function(orvex_shared_twins out)
    set(result)
    foreach(dependency IN LISTS ARGN)
        if(dependency IN_LIST ORVEX_SUPPORT_AREAS)
            list(APPEND result ${dependency}_shared)
        else()
            list(APPEND result ${dependency})
        endif()
    endforeach()
    set(${out} ${result} PARENT_SCOPE)
endfunction()

function(orvex_support_library target)
    cmake_parse_arguments(ARG "" "AREA;EXPORT;OUTPUT" "SOURCES;HEADERS;PUBLIC;PRIVATE" ${ARGN})
    if(NOT ARG_EXPORT)
        set(ARG_EXPORT ${ARG_AREA})
    endif()
    file(MAKE_DIRECTORY "${ORVEX_SUPPORT_BUILD_INCLUDEDIR}/orvex")
    file(CREATE_LINK "${CMAKE_CURRENT_SOURCE_DIR}"
         "${ORVEX_SUPPORT_BUILD_INCLUDEDIR}/orvex/${ARG_AREA}" SYMBOLIC)
    add_library(${target}_objects OBJECT ${ARG_SOURCES})
    set_target_properties(${target}_objects PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_include_directories(${target}_objects PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}"
                                                        "${ORVEX_SUPPORT_BUILD_INCLUDEDIR}")
    target_link_libraries(${target}_objects PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})

    add_library(${target} STATIC $<TARGET_OBJECTS:${target}_objects>)
    target_include_directories(${target} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}"
                                                "${ORVEX_SUPPORT_BUILD_INCLUDEDIR}")
    target_link_libraries(${target} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})

    orvex_shared_twins(public ${ARG_PUBLIC})
    orvex_shared_twins(private ${ARG_PRIVATE})
    add_library(${target}_shared SHARED $<TARGET_OBJECTS:${target}_objects>)
    set_target_properties(${target}_shared PROPERTIES
        OUTPUT_NAME ${ARG_OUTPUT} EXPORT_NAME ${ARG_EXPORT}
        VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
        # The areas find each other beside themselves, wherever the prefix is.
        INSTALL_RPATH "$ORIGIN")
    target_include_directories(${target}_shared PUBLIC
        "$<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}>"
        "$<BUILD_INTERFACE:${ORVEX_SUPPORT_BUILD_INCLUDEDIR}>"
        "$<INSTALL_INTERFACE:${ORVEX_SUPPORT_INCLUDEDIR}/${ARG_AREA}>"
        "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
    target_link_libraries(${target}_shared PUBLIC ${public} PRIVATE ${private})
    install(TARGETS ${target}_shared EXPORT OrvexSupportTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT support)
    install(FILES ${ARG_HEADERS} DESTINATION "${ORVEX_SUPPORT_INCLUDEDIR}/${ARG_AREA}"
        COMPONENT support)
    set_property(GLOBAL APPEND PROPERTY ORVEX_SUPPORT_LIBRARIES ${ARG_OUTPUT})
    set_property(GLOBAL APPEND PROPERTY ORVEX_SUPPORT_INCLUDE_AREAS ${ARG_AREA})
    set_property(GLOBAL APPEND PROPERTY ORVEX_SUPPORT_EXPORTS ${ARG_EXPORT})
endfunction()
