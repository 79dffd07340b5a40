import { Button } from "../ui/Button";
import { useSession } from "../stores/session";

export function SignInScreen() {
  const signingIn = useSession((s) => s.signingIn);
  const error = useSession((s) => s.signInError);
  const signIn = useSession((s) => s.signIn);
  const cancel = useSession((s) => s.cancelSignIn);
  return (
    <main className="gate" data-testid="signin-screen">
      <div className="gate__card">
        <img src="/logo.svg" alt="Tessaro" width={64} height={64} className="gate__logo" />
        <h1 className="gate__title">Welcome to Tessaro Editor</h1>
        <p className="gate__lead">Sign in to continue</p>
        <Button variant="primary" size="lg" className="gate__action" busy={signingIn} onClick={() => void signIn()}>
          {signingIn ? "Signing in..." : "Continue with Google"}
        </Button>
        {signingIn && (
          <Button variant="ghost" className="gate__action" onClick={cancel} data-testid="signin-cancel">
            Cancel
          </Button>
        )}
        <p className="gate__error" role="alert" data-testid="signin-error">
          {error}
        </p>
      </div>
    </main>
  );
}
