# Makes the empty store from the schema, but never replaces a store that is already there: the
# program folder may hold a user's batches.
if(EXISTS "${DB}")
    return()
endif()
get_filename_component(dir "${DB}" DIRECTORY)
file(MAKE_DIRECTORY "${dir}")
execute_process(COMMAND "${SQLITE3}" "${DB}.new" ".read ${SCHEMA}" RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
    file(REMOVE "${DB}.new")
    message(FATAL_ERROR "could not make ${DB} from ${SCHEMA}")
endif()
file(RENAME "${DB}.new" "${DB}")
