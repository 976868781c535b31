# Independent signer for the initData test vectors (Python hmac/hashlib): python3 initdata_vectors.py
import hmac, hashlib
LABEL=b"ZelquinDapp"
def sig(secret, lines):
    key=hmac.new(LABEL, secret.encode(), hashlib.sha256).digest()
    return hmac.new(key, "\n".join(lines).encode(), hashlib.sha256).hexdigest()
# valid: sorted check lines
user='{"id":42,"im_id":"im42","nickname":"Ada L","avatar":"a.png"}'
print("valid", sig("s3cret", ["auth_date=1700000000","dapp_id=7","query_id=q1","user="+user]))
print("only_hash", sig("s3cret", []))
print("two_hash", sig("s3cret", ["a=","auth_date=1700000000","hash=x","user_id=5"]))
print("blank_secret", sig(" s3cret ", ["auth_date=1700000000","user_id=5"]))
print("decode", sig("s3cret", ["auth_date=1700000000","note=a b+c%zz","user_id=5"]))
print("user_only", sig("s3cret", ["auth_date=1700000000","user="+'{"id":42}']))
print("no_user", sig("s3cret", ["auth_date=1700000000"]))
print("auth_blank", sig("s3cret", ["auth_date= 1700000000 ","user_id=5"]))
print("auth_frac", sig("s3cret", ["auth_date=1700000000.5","user_id=5"]))
print("uid_num", sig("s3cret", ["auth_date=1700000000","user="+'{"uid":5}',"user_id=5"]))
print("user_bad", sig("s3cret", ["auth_date=1700000000","user=nope","user_id=5"]))
print("user_empty", sig("s3cret", ["auth_date=1700000000","user=","user_id=5"]))
print("dapp_letters", sig("s3cret", ["auth_date=1700000000","dapp_id=abc","user_id=5"]))
print("dapp8", sig("s3cret", ["auth_date=1700000000","dapp_id=8","user_id=5"]))
