# cmake -DOPENSSL=<openssl> -DDIRECTORY=<dir> -DTEAM=<team> -P make_dev_signing.cmake
#
# Makes, in DIRECTORY, a development CA (kept while it exists, so signatures
# made by earlier builds stay valid) and a code-signing certificate issued by
# it whose subject OU is TEAM. Private keys are readable by their owner only.

function(run_openssl)
    execute_process(COMMAND ${OPENSSL} ${ARGN} RESULT_VARIABLE result ERROR_VARIABLE error
                    OUTPUT_QUIET)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "openssl ${ARGV0} failed: ${error}")
    endif()
endfunction()

function(make_key path)
    run_openssl(genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ${path})
    file(CHMOD ${path} PERMISSIONS OWNER_READ OWNER_WRITE)
endfunction()

set(ca_key ${DIRECTORY}/ca.key)
set(ca_pem ${DIRECTORY}/ca.pem)
if(NOT EXISTS ${ca_key} OR NOT EXISTS ${ca_pem})
    make_key(${ca_key})
    file(WRITE ${DIRECTORY}/ca.cnf
"[req]
prompt = no
distinguished_name = name
x509_extensions = extensions
[name]
O = Dorvan Development
CN = Dorvan Development CA
[extensions]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
")
    run_openssl(req -new -x509 -config ${DIRECTORY}/ca.cnf -key ${ca_key} -days 3650
                -out ${ca_pem})
endif()

make_key(${DIRECTORY}/signer.key)
file(WRITE ${DIRECTORY}/signer.cnf
"[req]
prompt = no
distinguished_name = name
x509_extensions = extensions
[name]
O = Dorvan Development
OU = ${TEAM}
CN = Dorvan Development Code Signing
[extensions]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
")
run_openssl(req -new -x509 -config ${DIRECTORY}/signer.cnf -key ${DIRECTORY}/signer.key
            -CA ${ca_pem} -CAkey ${ca_key} -days 825 -out ${DIRECTORY}/signer.pem)
