// An independent reading of DPoP proofs: verifies each proof given as an argument with the jose
// package, against the key embedded in its own header, and computes that key's RFC 7638
// thumbprint. Prints one JSON line per proof: {"ok", "error", "header", "claims", "thumbprint"}.
import { calculateJwkThumbprint, compactVerify, EmbeddedJWK } from 'jose';

for (const proof of process.argv.slice(2)) {
  try {
    const { payload, protectedHeader } = await compactVerify(proof, EmbeddedJWK, {
      algorithms: ['ES256'],
    });
    const claims = JSON.parse(new TextDecoder().decode(payload));
    const thumbprint = await calculateJwkThumbprint(protectedHeader.jwk, 'sha256');
    console.log(JSON.stringify({ ok: true, header: protectedHeader, claims, thumbprint }));
  } catch (error) {
    console.log(JSON.stringify({ ok: false, error: String(error && error.code || error) }));
  }
}
