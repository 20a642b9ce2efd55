#!/usr/bin/env bash
# Makes the SAML response fixtures: self-signed keys (RSA-2048, P-256 and a stranger's RSA key, kept when
# present), then every response from response.xml.in and signature.xml.in, signed by the xmlsec1 program and
# wrapped or tampered with by python3 afterwards. The responses are issued at 2026-01-01T00:00:00Z; the tests
# set their clock there. Needs openssl, xmlsec1 and python3.
set -euo pipefail
cd "$(dirname "$0")"

key() {  # key NAME OPENSSL-NEWKEY-ARG
  [[ -f $1.key && -f $1.crt ]] && return
  openssl req -x509 -newkey "$2" -nodes -keyout "$1.key" -out "$1.crt" -days 36500 -subj "/CN=$1.idp.example" \
    -sha256 2>/dev/null
}
key rsa rsa:2048
key stranger rsa:2048
openssl ecparam -name prime256v1 -out p256.param
key p256 ec:p256.param
rm -f p256.param

rm -rf responses
mkdir responses
python3 - <<'PY'
import os, re, subprocess, tempfile

PROTOCOL = "urn:oasis:names:tc:SAML:2.0:protocol"
ASSERTION = "urn:oasis:names:tc:SAML:2.0:assertion"
EXC = "http://www.w3.org/2001/10/xml-exc-c14n#"
RSA256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"
SHA256 = "http://www.w3.org/2001/04/xmlenc#sha256"

BASE = dict(
    RESPONSE_ID="_resp1", ASSERTION_ID="_assert1",
    RESPONSE_INSTANT="2026-01-01T00:00:00Z", ASSERTION_INSTANT="2026-01-01T00:00:00Z",
    ACS="https://sp.example/brindlex/samlacs", AUDIENCE="https://sp.example/brindlex/bt1",
    IN_RESPONSE_TO="id-6c1b2f4e-8a7d-4e3b-9c2a-1f0e5d4c3b2a", ISSUER="https://idp.example/",
    NAME_ID="alice@example.com",
    NOT_BEFORE="2025-12-31T23:59:00Z", NOT_ON_OR_AFTER="2026-01-01T00:05:00Z",
    CONFIRM_NOT_ON_OR_AFTER="2026-01-01T00:05:00Z")

template = open("response.xml.in").read()
signature = open("signature.xml.in").read()

def fill(text, values):
    for name, value in values.items():
        text = text.replace("{{%s}}" % name, value)
    return text

def sig(reference, c14n=EXC, method=RSA256, digest=SHA256):
    return fill(signature, dict(C14N=c14n, SIGNATURE_METHOD=method, DIGEST_METHOD=digest, REFERENCE=reference))

# edit changes the template before its placeholders are filled.
def unsigned(edit=None, **values):
    return fill(edit(template) if edit else template,
                {**BASE, "RESPONSE_SIGNATURE": "", "ASSERTION_SIGNATURE": "", **values})

def xmlsec_sign(text, element, key="rsa"):
    with tempfile.NamedTemporaryFile("w", suffix=".xml", delete=False) as f:
        f.write(text)
    try:
        return subprocess.run(
            ["xmlsec1", "--sign", "--privkey-pem", f"{key}.key,{key}.crt",
             "--id-attr:ID", f"{PROTOCOL}:Response", "--id-attr:ID", f"{ASSERTION}:Assertion", f.name],
            check=True, capture_output=True, text=True).stdout
    finally:
        os.unlink(f.name)

RESPONSE_ISSUER = re.compile(r"(<samlp:Response[^>]*>\s*<saml:Issuer>[^<]*</saml:Issuer>)")

def sign_assertion(text, key="rsa", **sig_args):
    text = text.replace("</saml:Issuer>{{ASSERTION_SIGNATURE}}", "</saml:Issuer>" + sig("#_assert1", **sig_args))
    return xmlsec_sign(text, "Assertion", key)

def add_response_signature(text, reference="#_resp1", **sig_args):
    # Goes right after the response's Issuer, where SAML puts it; the first Signature is the one xmlsec1 signs.
    return RESPONSE_ISSUER.sub(lambda m: m.group(1) + sig(reference, **sig_args), text, count=1)

def sign_response(text, key="rsa", reference="#_resp1", **sig_args):
    return xmlsec_sign(add_response_signature(text, reference, **sig_args), "Response", key)

def assertion_template(edit=None, **values):
    return fill(edit(template) if edit else template, {**BASE, "RESPONSE_SIGNATURE": "", **values})

def write(name, text):
    with open(f"responses/{name}.xml", "w") as f:
        f.write(text)

def response_signed(**values):
    return sign_response(unsigned(**values))

def assertion_signed(**values):
    return sign_assertion(assertion_template(**values))

def between(text, start, end):
    i = text.index(start)
    j = text.index(end, i) + len(end)
    return text[i:j]

SIGNED_ASSERTION = lambda text: between(text, "<saml:Assertion ", "</saml:Assertion>")
UNSIGNED_ASSERTION = SIGNED_ASSERTION(unsigned(NAME_ID="mallory@example.com"))

# Accepted.
write("ok_response_signed", response_signed())
write("ok_assertion_signed", assertion_signed())
write("ok_both_signed", sign_response(assertion_signed()))
write("ok_p256", sign_assertion(assertion_template(), key="p256",
                                method="http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha256"))
write("ok_rsa_sha512", sign_assertion(assertion_template(), method="http://www.w3.org/2001/04/xmldsig-more#rsa-sha512",
                                      digest="http://www.w3.org/2001/04/xmlenc#sha512"))
write("ok_inclusive_c14n", sign_response(unsigned(), c14n="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"))
write("ok_c14n11", sign_response(unsigned(), c14n="http://www.w3.org/2006/12/xml-c14n11"))
write("ok_comment_in_name_id", assertion_signed(NAME_ID="ali<!--x-->ce@example.com"))
write("ok_not_before_170_ahead", response_signed(NOT_BEFORE="2026-01-01T00:02:50Z"))
write("ok_not_on_or_after_170_past", response_signed(NOT_ON_OR_AFTER="2025-12-31T23:57:10Z"))

# Refused by the signature and document checks.
write("bad_tampered_name_id", assertion_signed().replace("alice@example.com", "mallory@example.com", 1))
write("bad_stranger_key", sign_assertion(assertion_template(), key="stranger"))
write("bad_sha1", sign_assertion(assertion_template(), method="http://www.w3.org/2000/09/xmldsig#rsa-sha1",
                                 digest="http://www.w3.org/2000/09/xmldsig#sha1"))
write("bad_unsigned", unsigned())
signed = assertion_signed()
write("bad_two_assertions", signed.replace("<saml:Assertion ", UNSIGNED_ASSERTION.replace(
    'ID="_assert1"', 'ID="_evil1"') + "\n  <saml:Assertion ", 1))
write("bad_assertion_in_extensions", signed.replace(SIGNED_ASSERTION(signed), UNSIGNED_ASSERTION.replace(
    'ID="_assert1"', 'ID="_evil1"')).replace("<samlp:Status>", "<samlp:Extensions>" + SIGNED_ASSERTION(signed) +
                                              "</samlp:Extensions>\n  <samlp:Status>", 1))
write("bad_repeated_id", signed.replace("<samlp:Status>", "<samlp:Extensions>" + UNSIGNED_ASSERTION +
                                        "</samlp:Extensions>\n  <samlp:Status>", 1))
write("bad_reference_to_other_element", sign_response(unsigned(), reference="#_assert1"))
write("bad_empty_uri", sign_response(unsigned(), reference=""))
two = add_response_signature(unsigned())
first_reference = between(two, "<ds:Reference ", "</ds:Reference>")
write("bad_two_references", xmlsec_sign(two.replace(first_reference, first_reference + "\n" +
                                        first_reference.replace('URI="#_resp1"', 'URI="#_assert1"'), 1), "Response"))
xpath = ('<ds:Transform Algorithm="http://www.w3.org/TR/1999/REC-xpath-19991116">'
         '<ds:XPath>not(ancestor-or-self::ds:Signature)</ds:XPath></ds:Transform>')
write("bad_xpath_transform", xmlsec_sign(add_response_signature(unsigned()).replace(
    '<ds:Transform Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature"/>',
    '<ds:Transform Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature"/>' + xpath, 1), "Response"))
write("bad_with_comments", sign_response(unsigned(), c14n=EXC + "WithComments"))
doctype = '<?xml version="1.0"?>\n<!DOCTYPE r [<!ENTITY who "mallory@example.com">]>\n'
write("bad_doctype_entity", doctype + re.sub(r"^<\?xml[^>]*>\n", "", response_signed()).replace(
    "alice@example.com</saml:NameID>", "&who;</saml:NameID>", 1))
deep = "<x:d xmlns:x=\"urn:deep\">" * 300 + "</x:d>" * 300
write("bad_nesting_300", unsigned().replace("<samlp:Status>", "<samlp:Extensions>" + deep +
                                            "</samlp:Extensions>\n  <samlp:Status>", 1))
write("bad_encrypted_assertion", sign_response(unsigned(edit=lambda t: t.replace(
    "\n  <saml:Assertion ", "\n  <saml:EncryptedAssertion><xenc:EncryptedData xmlns:xenc=\"http://www.w3.org/2001/04/"
    "xmlenc#\"/></saml:EncryptedAssertion>\n  <saml:Assertion ", 1))))
write("bad_status_responder", sign_response(unsigned(edit=lambda t: t.replace(
    "status:Success", "status:Responder", 1))))
write("bad_issued_10_min_ago", response_signed(RESPONSE_INSTANT="2025-12-31T23:50:00Z",
                                               ASSERTION_INSTANT="2025-12-31T23:50:00Z"))
write("bad_issued_5_min_ahead", response_signed(RESPONSE_INSTANT="2026-01-01T00:05:00Z",
                                                ASSERTION_INSTANT="2026-01-01T00:05:00Z",
                                                NOT_ON_OR_AFTER="2026-01-01T00:10:00Z"))
write("bad_not_before_200_ahead", response_signed(NOT_BEFORE="2026-01-01T00:03:20Z"))
write("bad_not_on_or_after_200_past", response_signed(NOT_ON_OR_AFTER="2025-12-31T23:56:40Z"))
write("bad_assertion_issuer", sign_response(unsigned(edit=lambda t: t.replace(
    "<saml:Issuer>{{ISSUER}}</saml:Issuer>{{ASSERTION_SIGNATURE}}",
    "<saml:Issuer>https://other.example/</saml:Issuer>{{ASSERTION_SIGNATURE}}", 1))))
write("bad_assertion_namespace", sign_response(unsigned(edit=lambda t: t.replace(
    "<saml:Assertion ", '<saml:Assertion xmlns:saml="urn:example:not-saml" ', 1))))
# The assertion's own ID is left unsigned; its signature points at the same value in another namespace.
write("bad_foreign_namespace_id", sign_assertion(assertion_template(edit=lambda t: t.replace(
    '<saml:Assertion ID="{{ASSERTION_ID}}"', '<saml:Assertion xmlns:x="urn:example:x" x:ID="_assert1" ID="_real1"', 1))))

# Refused by the later steps, each under its own code.
write("own_audience_is_acs", assertion_signed(AUDIENCE=BASE["ACS"]))
write("own_wrong_recipient", sign_assertion(assertion_template(edit=lambda t: t.replace(
    'Recipient="{{ACS}}"', 'Recipient="https://sp.example/brindlex/other"', 1))))
write("own_confirmation_in_response_to", sign_assertion(assertion_template(edit=lambda t: t.replace(
    'InResponseTo="{{IN_RESPONSE_TO}}" Recipient',
    'InResponseTo="id-00000000-0000-0000-0000-000000000000" Recipient', 1))))
write("own_confirmation_without_not_on_or_after", sign_assertion(assertion_template(edit=lambda t: t.replace(
    ' NotOnOrAfter="{{CONFIRM_NOT_ON_OR_AFTER}}"', "", 1))))
write("own_holder_of_key", sign_assertion(assertion_template(edit=lambda t: t.replace(
    "cm:bearer", "cm:holder-of-key", 1))))
write("own_no_name_id", sign_assertion(assertion_template(edit=lambda t: re.sub(
    r"\n      <saml:NameID[^\n]*", "", t, count=1))))
write("own_idp_initiated", sign_assertion(assertion_template(edit=lambda t: t.replace(
    ' InResponseTo="{{IN_RESPONSE_TO}}">', ">", 1))))
write("own_no_destination", sign_assertion(assertion_template(edit=lambda t: t.replace(
    ' Destination="{{ACS}}"', "", 1))))
write("own_response_issuer", sign_assertion(assertion_template(edit=lambda t: t.replace(
    "<saml:Issuer>{{ISSUER}}</saml:Issuer>{{RESPONSE_SIGNATURE}}", "<saml:Issuer>https://other.example/</saml:Issuer>",
    1))))
PY
ls responses | wc -l
