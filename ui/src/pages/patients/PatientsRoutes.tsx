import { lazy, Suspense } from 'react';
import { Route, Routes } from 'react-router';
import { LoadingView } from '../../shared/LoadFailedBanner';
import { PatientsPage } from './PatientsPage';

const PatientDetailPage = lazy(() => import('./PatientDetailPage'));

/** The patient list at "/patients" and a patient's chart at "/patients/<id>". */
export default function PatientsRoutes() {
  return (
    <Routes>
      <Route index element={<PatientsPage />} />
      <Route
        path=":id"
        element={
          <Suspense fallback={<LoadingView />}>
            <PatientDetailPage />
          </Suspense>
        }
      />
    </Routes>
  );
}
