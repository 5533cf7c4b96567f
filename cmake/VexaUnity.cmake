# Unity builds (VEXA_UNITY): a target's sources are compiled a group at a time, one translation unit per group, so
# the shared headers (JSON, fmt, GoogleTest, the command base) are parsed and their templates compiled once per group
# instead of once per file; on two cores this is most of a fresh build's time.
#
# The files of one group share a translation unit, so they must not define the same name at namespace scope (the
# families' file-local SQL constants and helpers share names such as kSqlListar). A file joins the smallest group of
# the target that defines none of its names and has room; the names are read with a pattern: a line that starts in
# its first column and declares a type, or a name followed by "(", "=", "[" or "{" (our names are PascalCase or
# kPascalCase, which keeps SQL text out). A clash the pattern misses shows as a redefinition error in a unity build
# only: give one of the two names a distinct spelling. Files with a UNITY_GROUP of their own keep it.
option(VEXA_UNITY "Compile each target's sources in groups of up to VEXA_UNITY_BATCH files" OFF)
set(VEXA_UNITY_BATCH 12 CACHE STRING "Most files in one unity translation unit")
# Test files are small beside the headers they share (the test PCH alone costs seconds per unit), so a test area is
# best one unit; the server's units stay smaller to keep two cores busy on its -O2 code.
set(VEXA_UNITY_TEST_BATCH 24 CACHE STRING "Most test files in one unity translation unit")

function(vexa_unity_names file out)
    # UTF-8, or a non-ASCII letter in a message would start a new "line" and give a name from mid-sentence.
    file(STRINGS ${file} lines REGEX "^[A-Za-z_]" ENCODING UTF-8)
    set(names "")
    foreach(line IN LISTS lines)
        set(name "")
        if(line MATCHES "^(struct|class|union|enum|enum class|enum struct) +([A-Za-z_][A-Za-z0-9_]*)")
            set(name ${CMAKE_MATCH_2})
        elseif(line MATCHES "^using +([A-Za-z_][A-Za-z0-9_]*) *=")
            set(name ${CMAKE_MATCH_1})
        elseif(line MATCHES "(^|[^:A-Za-z0-9_])([A-Za-z_][A-Za-z0-9_]*) *(\\[[^]]*\\])? *[({=]")
            set(name ${CMAKE_MATCH_2})
        endif()
        if(name MATCHES "^(k[A-Z]|[A-Z][A-Za-z0-9_]*[a-z])")
            list(APPEND names ${name})
        endif()
    endforeach()
    list(REMOVE_DUPLICATES names)
    set(${out} ${names} PARENT_SCOPE)
endfunction()

# vexa_unity(target [batch]): batch defaults to VEXA_UNITY_BATCH.
function(vexa_unity target)
    if(NOT VEXA_UNITY)
        return()
    endif()
    set(batch ${VEXA_UNITY_BATCH})
    if(ARGC GREATER 1)
        set(batch ${ARGV1})
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(sourceDir ${target} SOURCE_DIR)
    set(groups 0)
    foreach(src IN LISTS sources)
        if(NOT src MATCHES "\\.cpp$")
            continue()
        endif()
        get_filename_component(path ${src} ABSOLUTE BASE_DIR ${sourceDir})
        get_source_file_property(own ${path} UNITY_GROUP)
        if(own)
            continue()
        endif()
        vexa_unity_names(${path} names)
        set(taken "")
        foreach(name IN LISTS names)
            list(APPEND taken ${taken_${name}})
        endforeach()
        # The smallest group without a clash, so that the groups stay even (the last ones would otherwise be
        # single files) and two cores finish together.
        set(chosen ${groups})
        set(best ${batch})
        foreach(i RANGE ${groups})
            if(i LESS groups AND NOT i IN_LIST taken AND size_${i} LESS best)
                set(chosen ${i})
                set(best ${size_${i}})
            endif()
        endforeach()
        if(chosen EQUAL groups)
            math(EXPR groups "${groups} + 1")
            set(size_${chosen} 0)
        endif()
        math(EXPR size_${chosen} "${size_${chosen}} + 1")
        foreach(name IN LISTS names)
            list(APPEND taken_${name} ${chosen})
        endforeach()
        set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP "${target}_${chosen}")
    endforeach()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()
