# The trust anchor: the one CA certificate that client code signatures must
# chain to, embedded in the helper when it is built (a public certificate; the
# helper reads no file for it at run time).
#
# DORVAN_TRUST_ANCHOR empty: a development CA and a code-signing certificate
# whose subject OU is DORVAN_TEAM_IDENTIFIER are made once in
# <build>/dev-signing/ (never in the source tree), the CA is embedded, and the
# target DorvanDevSigning carries the signing key and chain in its properties
# DORVAN_SIGNING_KEY and DORVAN_SIGNING_CHAIN for the client's signing step.
# DORVAN_TRUST_ANCHOR set: that PEM file is embedded and nothing is signed.
#
# Target DorvanTrustAnchor defines dorvanTrustAnchorPem()
# (dorvan/platform/trust_anchor.h).

set(DORVAN_GENERATED_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated)
set(DORVAN_ANCHOR_SOURCE ${DORVAN_GENERATED_DIR}/trust_anchor.cpp)

if(DORVAN_TRUST_ANCHOR STREQUAL "")
    if(NOT DORVAN_TEAM_IDENTIFIER MATCHES "^[A-Za-z0-9._-]+$")
        message(FATAL_ERROR "DORVAN_TEAM_IDENTIFIER must be made of A-Z a-z 0-9 . _ -")
    endif()
    find_program(DORVAN_OPENSSL_COMMAND openssl REQUIRED)
    set(DORVAN_DEV_SIGNING_DIR ${CMAKE_BINARY_DIR}/dev-signing)
    # Rewritten only when the team changes, which then remakes the signer.
    file(MAKE_DIRECTORY ${DORVAN_DEV_SIGNING_DIR})
    file(CONFIGURE OUTPUT ${DORVAN_DEV_SIGNING_DIR}/team.txt CONTENT "${DORVAN_TEAM_IDENTIFIER}")
    add_custom_command(
        OUTPUT ${DORVAN_DEV_SIGNING_DIR}/ca.pem ${DORVAN_DEV_SIGNING_DIR}/signer.key
               ${DORVAN_DEV_SIGNING_DIR}/signer.pem
        COMMAND ${CMAKE_COMMAND} -DOPENSSL=${DORVAN_OPENSSL_COMMAND}
                -DDIRECTORY=${DORVAN_DEV_SIGNING_DIR} -DTEAM=${DORVAN_TEAM_IDENTIFIER}
                -P ${CMAKE_CURRENT_LIST_DIR}/make_dev_signing.cmake
        DEPENDS ${DORVAN_DEV_SIGNING_DIR}/team.txt ${CMAKE_CURRENT_LIST_DIR}/make_dev_signing.cmake
        COMMENT "Making the development CA and code-signing certificate"
        VERBATIM)
    add_custom_target(DorvanDevSigning
        DEPENDS ${DORVAN_DEV_SIGNING_DIR}/ca.pem ${DORVAN_DEV_SIGNING_DIR}/signer.pem)
    set_target_properties(DorvanDevSigning PROPERTIES
        DORVAN_SIGNING_KEY ${DORVAN_DEV_SIGNING_DIR}/signer.key
        DORVAN_SIGNING_CHAIN ${DORVAN_DEV_SIGNING_DIR}/signer.pem
        DORVAN_SIGNING_ANCHOR ${DORVAN_DEV_SIGNING_DIR}/ca.pem)
    set(DORVAN_ANCHOR_PEM ${DORVAN_DEV_SIGNING_DIR}/ca.pem)
else()
    if(NOT EXISTS "${DORVAN_TRUST_ANCHOR}")
        message(FATAL_ERROR "DORVAN_TRUST_ANCHOR names no file: ${DORVAN_TRUST_ANCHOR}")
    endif()
    set(DORVAN_ANCHOR_PEM ${DORVAN_TRUST_ANCHOR})
endif()

add_custom_command(
    OUTPUT ${DORVAN_ANCHOR_SOURCE}
    COMMAND ${CMAKE_COMMAND} -DANCHOR=${DORVAN_ANCHOR_PEM} -DOUTPUT=${DORVAN_ANCHOR_SOURCE}
            -P ${CMAKE_CURRENT_LIST_DIR}/embed_trust_anchor.cmake
    DEPENDS ${DORVAN_ANCHOR_PEM} ${CMAKE_CURRENT_LIST_DIR}/embed_trust_anchor.cmake
    COMMENT "Embedding the trust anchor"
    VERBATIM)
add_library(DorvanTrustAnchor STATIC ${DORVAN_ANCHOR_SOURCE})
target_link_libraries(DorvanTrustAnchor PUBLIC DorvanPlatform)

# dorvan_sign_for_development(<target>): in a development build, signs the
# executable with the development identity as DORVAN_CLIENT_IDENTIFIER after
# every link, so that the helper built beside it admits it. A new signing
# certificate relinks the target, which signs it again. A release build signs
# nothing here.
function(dorvan_sign_for_development target)
    if(NOT TARGET DorvanDevSigning)
        return()
    endif()
    add_dependencies(${target} dorvan-codesign DorvanDevSigning)
    set_property(TARGET ${target} APPEND PROPERTY
        LINK_DEPENDS $<TARGET_PROPERTY:DorvanDevSigning,DORVAN_SIGNING_CHAIN>)
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND dorvan-codesign sign
                --key $<TARGET_PROPERTY:DorvanDevSigning,DORVAN_SIGNING_KEY>
                --chain $<TARGET_PROPERTY:DorvanDevSigning,DORVAN_SIGNING_CHAIN>
                --identifier ${DORVAN_CLIENT_IDENTIFIER}
                $<TARGET_FILE:${target}>
        COMMENT "Signing ${target} as ${DORVAN_CLIENT_IDENTIFIER}"
        VERBATIM)
endfunction()
